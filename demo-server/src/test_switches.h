#pragma once
// Behaviour that only the core's tests and benchmarks ask for (see the contract page's test switches).

namespace quorvel::demo {

// Prints `count` plain lines to standard output as fast as stdio allows.
void FloodLines(long count);

// Forks a process that keeps the inherited standard output and error open for `seconds`, then ends. It
// stays in this process's group, so killing the group ends it too. Call before any thread starts.
// Returns the child's process id, or -1 when fork failed.
int SpawnPipeHolder(int seconds);

}  // namespace quorvel::demo
