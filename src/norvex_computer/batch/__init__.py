"""Batch solves: many velm documents solved in parallel worker processes.

    from norvex_computer import batch

    jobs = [batch.Job(path, "Aster", sandbox=True) for path in velm_files]
    results = batch.run(jobs, installation_directory)
    for result in results:
        print(result.job.velm, result.ok, result.value or result.error)

The module keeps one solution and one sandbox per process, so parallel solves
need parallel processes.  `run` hands each job to a worker process that sets
the module up once (on its first job), solves, calls `extract(solution)`,
disposes the solution and sends back a `JobResult`.  Results come back in job
order.

Executors: by default a pool of fresh (spawned) local processes; also any
`concurrent.futures.Executor`, or a Dask `distributed.Client` passed as it is
(the optional extra `norvex-computer[dask]`).

Tables: `to_dataframe(results)` gives a pandas DataFrame (the optional extra
`norvex-computer[pandas]`), one row a job: its parameters, status, reason and
the values `extract` returned.  `load_case_peaks` is a ready `extract`: per
load case the largest displacement and its node, the largest stress and its
element, the reactions and moments at the anchors.

Faults: a job that raises, whose solve answers None, or whose worker process
dies fails alone, with its reason in `JobResult.error` (for a solve that
answered None, the reason the module gives, and the run log in
`JobResult.log`); the batch goes on.
Ctrl-C (KeyboardInterrupt) cancels the jobs not yet started, stops the local
workers together with their solver programs, removes their sandboxes, and is
raised again from `run`.  Local workers and their solver programs also end
when the process that started them ends in any way, SIGKILL included.

Command line:

    python -m norvex_computer.batch JOBS.csv --installation DIR [--workers N] [--out results.jsonl]
                                    [--csv results.csv] [--extract module:function]
"""


# The package's modules, one role each: `types` (jobs, results, the task a
# worker receives), `worker` (what runs in the worker processes), `pool` (the
# local pool), `executors` (a caller's executor or Dask client), `runner`
# (`run`), `tables` (results as rows, DataFrames, CSV), `peaks` (a ready
# extract), `cli` (the command line).
from .cli import main, read_jobs
from .peaks import load_case_peaks
from .runner import run
from .tables import to_dataframe
from .types import Job, JobResult, default_extract


__all__ = ["Job", "JobResult", "run", "default_extract", "load_case_peaks", "to_dataframe", "main"]
