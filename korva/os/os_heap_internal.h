#pragma once
// The heap's own steps (internal to the platform layer and its tests).

#include <cstddef>

namespace korva::os {

// Bytes of freed large blocks kept for the next ones.
std::size_t HeapKeptBytes();
// The heap's fork steps. The fork runs its before step after every listed one, so that the
// heap's lock is the last one it takes: blocks are made and freed under the other leaf locks.
// The child's step comes after the child's own id is kept, before the listed ones.
void HeapBeforeFork();
void HeapAfterFork();
void HeapAfterForkInChild();

}  // namespace korva::os
