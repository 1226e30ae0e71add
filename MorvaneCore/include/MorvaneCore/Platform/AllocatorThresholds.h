#pragma once

namespace morvane {

// Sets glibc's allocator, at the start of a process, to the thresholds its own adaptation reaches
// once the process has freed a buffer of 32 MiB: buffers below that come from the heap, and up
// to 64 MiB of freed memory at the heap's top stays for the next ones. Before that it adapts to
// the largest buffer freed so far: after a stream's first megabyte frame it returns whatever lies
// above two frames to the kernel, and every later frame pays a page fault for each of its pages,
// on the sending and the receiving side alike.
void settleAllocatorThresholds();

} // namespace morvane
