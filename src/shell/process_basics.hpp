// What every start of the process does before anything else runs.
#pragma once

namespace velmo {

// Opens standard descriptors 0-2 that are closed on "/dev/null", ignores SIGPIPE so that a write
// to a closed pipe fails with an error instead of ending the process, and names the calling
// thread "main".
void prepare_process();

} // namespace velmo
