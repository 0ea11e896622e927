// How coroutines are written here, for the compiler the tree builds with (g++ 12). Nothing to
// include: the rule lives here once, and the places that follow it point back with one line,
// "Named before it is awaited (core/async/coroutine_rules.h)."
//
// Name it before awaiting it. g++ 12 may destroy twice a temporary with a destructor that sits
// inside a co_await expression: a capturing lambda, a copied handle or shared_ptr, the arguments of
// the coroutine being called, a conditional's result. The second destruction frees memory again or
// releases an executor's (a strand's) reference one time too many, and the fault shows far from
// its cause. So such a temporary, or the awaitable made from it, gets a name first:
//
//   auto join = [held, limit] { return held->join_for(limit); };
//   bool joined = co_await run_on_pool(pool, std::move(join));
//
//   auto serving = serve_ui(std::move(listener), std::move(context), std::move(options));
//   co_await std::move(serving);
//
// A capturing lambda is the case that bites most often, so the suite holds the tree to it
// (scripts/awaited-lambda-check): none that holds a copy is written inside a co_await.
//
// g++ 12 also ignores [[nodiscard]] on the value of a co_await expression, so a core::Result that
// comes out of one is checked by eye: a dropped one reads `co_await f();` with nothing taking it.
// Every blocking job, spawned task and thread has an owner that ends it, or waits for it, before
// the executor, context or object it uses is destroyed. A context is stopped first (its workers
// joined), then the pools and threads that post into it are joined, then it is destroyed. For
// spawn_blocking the context itself enforces the last step: its destruction waits until every job
// it started has handed its result back (core/async/blocking_pool.h), however the owner stopped it.
// A thread the program starts is named for its own job (platform::set_current_thread_name):
// Linux gives a new thread its starter's name, so an unnamed one passes for a runtime worker.
#pragma once
