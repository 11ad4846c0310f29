// The process-wide asynchronous runtime: one Asio io_context run by a pool of
// worker threads, created on first use and shared by every handle and task.
// Code that needs serial execution (one QUIC connection, one session) runs on
// its own strand of this context.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace tervin::async {

// The shared context; its worker threads start on the first call and run
// until the process exits. exit() stops them, and the loops' threads, before
// it destroys the static objects made before them; a static first made later
// would be destroyed under running workers, so such statics are never
// destroyed (a leaked new). Thread-safe.
asio::io_context& runtime();

// The number of worker threads of the shared context.
unsigned runtime_threads();

using Strand = asio::strand<asio::io_context::executor_type>;

// A new strand of the shared context. Every coroutine is spawned on a strand:
// the operands of Asio's `||` / `&&` run on the spawning coroutine's executor,
// and on the bare multi-threaded context they would run concurrently and race
// on the cancellation slots the operators wire between them.
inline Strand new_strand() { return asio::make_strand(runtime()); }

// Event loops: a few single-threaded contexts, each run by its own thread for
// the whole process. A QUIC endpoint, its connections and the tasks that
// drive them live on one loop and run to completion there, so a packet, its
// stream data and the task waiting for it never change threads. Work on a
// loop must not block.
using LoopExecutor = asio::io_context::executor_type;

// The loops in turn, for spreading endpoints, never the calling thread's
// own loop (work started from a loop, such as an application callback, may
// wait for it there). Thread-safe.
LoopExecutor next_loop();
unsigned loop_count();
// Loop `i` (below loop_count()), and the index of the loop `ex` runs on
// (-1 for an executor of another context).
LoopExecutor loop_at(unsigned i);
int loop_index(const LoopExecutor& ex);

}  // namespace tervin::async
