// What a failed run finds beside its run log: the results of an earlier
// run, which the log then names, so that no log disowns the results beside
// it without saying whose they are.

using System.IO;

namespace Norvex.Conduvia.Core
{
    internal static class EarlierResults
    {
        // The run log's line on the results files at `summary` and its full
        // results after a failed run, or null when there are none. A run
        // stopped between its two renames leaves its new full results beside
        // the summary of an earlier run: those full results, which carry a
        // run identifier of their own, are removed; an earlier run's summary
        // and full results of one run are kept.
        public static string Account(string summary)
        {
            string full = SolverResults.FullResultsPathOf(summary);
            bool hasSummary = File.Exists(summary), hasFull = File.Exists(full);
            if (!hasSummary && !hasFull)
                return null;
            string run = hasSummary ? SolverResults.RunIdAtEnd(summary) : null;
            string fullRun = hasFull ? SolverResults.RunIdAtEnd(full) : null;
            string removed = "";
            if (hasSummary && hasFull && fullRun != null && fullRun != run)
            {
                try
                {
                    File.Delete(full);
                    hasFull = false;
                    removed = "; the full results '" + full + "' of another run (" + fullRun + ") were removed";
                }
                catch (IOException) { }
                catch (System.UnauthorizedAccessException) { }
            }
            if (!hasSummary)
                run = fullRun;
            string files = hasSummary && hasFull ? "'" + summary + "' and '" + full + "'"
                                                 : "'" + (hasSummary ? summary : full) + "'";
            return "earlier results kept: " + files +
                   (run != null ? " (run " + run + ")" : " (of a run without an identifier)") + removed;
        }
    }
}
