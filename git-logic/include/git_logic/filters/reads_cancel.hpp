#pragma once
// The cancel of this process's reads: the view model's status scans (the open, the eager load
// at start-up, every refresh), diffs, and every other wait on a filter that no operation owns.
// It is set when the process is asked to end (SIGTERM, SIGINT, SIGHUP, the application's exit),
// and from then on every wait on a filter, whoever runs it, ends at its next poll: that filter
// is ended (pipes closed, SIGTERM to its process group, reaped) and the read fails as cancelled.
// An operation running then is cancelled at the same moment by its own cancel, and puts back
// what it wrote without a filter.
namespace git_logic::filters {

void cancel_reads();
bool reads_cancelled();
// A back end starting lets reads run again (a process runs one back end; tests run many in turn).
void allow_reads();

}  // namespace git_logic::filters
