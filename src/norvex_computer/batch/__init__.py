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

Faults: a job that raises, whose solve answers None, or whose worker process
dies fails alone, with its reason in `JobResult.error`; the batch goes on.
Ctrl-C (KeyboardInterrupt) cancels the jobs not yet started, stops the local
workers together with their solver programs, removes their sandboxes, and is
raised again from `run`.  Local workers and their solver programs also end
when the process that started them ends in any way, SIGKILL included.

Command line:

    python -m norvex_computer.batch JOBS.csv --installation DIR [--workers N] [--out results.jsonl]
"""


# The package's modules, one role each: `types` (jobs, results, the task a
# worker receives), `worker` (what runs in the worker processes), `pool` (the
# local pool), `executors` (a caller's executor or Dask client), `runner`
# (`run`), `cli` (the command line).
from .cli import main, read_jobs
from .runner import run
from .types import Job, JobResult, default_extract


__all__ = ["Job", "JobResult", "run", "default_extract", "main"]
