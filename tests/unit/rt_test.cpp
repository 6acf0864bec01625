#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "support/run.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
using asio::awaitable;

TEST(Watch, ChangedSeesNewValuesAndClosing) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::watch::channel(ex, false);
        EXPECT_FALSE(rx.borrow_and_update());
        EXPECT_TRUE(tx.send(true));
        EXPECT_TRUE(co_await rx.changed());  // already there
        EXPECT_TRUE(rx.borrow_and_update());

        auto rx2 = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
        // A change while a receiver waits wakes it.
        auto t = rt::spawn(ex, [](rt::watch::Sender<bool>& s) -> awaitable<void> {
            co_await rt::sleep(20ms);
            s.send(false);
        }(tx));
        EXPECT_TRUE(co_await rx2.changed());
        EXPECT_FALSE(rx2.borrow_and_update());
        co_await t.join();

        // The sender gone: a value it sent before is still seen, then closed.
        tx.send(true);
        { auto gone = std::move(tx); }
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_TRUE(rx.borrow());
    });
}

TEST(Watch, SendWithoutReceiversStoresNothing) {
    qmtest::run([]() -> awaitable<void> {
        auto [tx, rx] = rt::watch::channel(co_await asio::this_coro::executor, 1);
        { auto drop = std::move(rx); }
        EXPECT_FALSE(tx.send(2));
        EXPECT_EQ(tx.subscribe().borrow(), 1);
    });
}

TEST(Notify, KeepsOnePermit) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rt::Notify n;
        n.notify_one();
        n.notify_one();
        // Time-outs that should not run out are long, so that a busy
        // machine cannot make them; those that should are short.
        EXPECT_TRUE(co_await rt::with_timeout(10s, n.notified()));    // the stored permit
        EXPECT_FALSE(co_await rt::with_timeout(50ms, n.notified()));  // only one was kept
        auto t = rt::spawn(ex, [](rt::Notify& n) -> awaitable<void> {
            co_await rt::sleep(10ms);
            n.notify_one();
        }(n));
        EXPECT_TRUE(co_await rt::with_timeout(10s, n.notified()));
        co_await t.join();
    });
}

TEST(Notify, APermitAfterACancelledWaitIsKept) {
    qmtest::run([]() -> awaitable<void> {
        rt::Notify n;
        EXPECT_FALSE(co_await rt::with_timeout(20ms, n.notified()));  // the wait is cancelled
        n.notify_one();                                                // nobody waits now
        EXPECT_TRUE(co_await rt::with_timeout(10s, n.notified()));
        // A cancelled waiter leaves the queue: the next notify goes to the next waiter.
        EXPECT_FALSE(co_await rt::with_timeout(20ms, n.notified()));
        auto ex = co_await asio::this_coro::executor;
        auto t = rt::spawn(ex, [](rt::Notify& n) -> awaitable<void> {
            co_await rt::sleep(20ms);
            n.notify_one();
        }(n));
        EXPECT_TRUE(co_await rt::with_timeout(10s, n.notified()));
        co_await t.join();
    });
}

TEST(Task, AbortUnwindsAndJoinWaits) {
    qmtest::run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto released = std::make_shared<std::atomic<bool>>(false);
        struct Guard {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Guard() { flag->store(true); }
        };
        auto t = rt::spawn(ex, [](Guard g) -> awaitable<void> { co_await rt::sleep(1h); }(Guard{released}));
        co_await rt::sleep(10ms);
        EXPECT_FALSE(t.is_finished());
        t.abort_handle().abort();
        EXPECT_TRUE(co_await rt::with_timeout(2s, t.join()));
        EXPECT_TRUE(t.is_finished());
        EXPECT_TRUE(released->load());

        // Aborted before it ever ran: its work is still released.
        auto released2 = std::make_shared<std::atomic<bool>>(false);
        auto t2 = rt::spawn(ex, [](Guard g) -> awaitable<void> { co_await rt::sleep(1h); }(Guard{released2}));
        t2.abort();
        co_await t2.join();
        EXPECT_TRUE(released2->load());

        // A handle released early neither stops nor waits for the task.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        rt::spawn(ex, [](std::shared_ptr<std::atomic<bool>> r) -> awaitable<void> {
            co_await rt::sleep(10ms);
            r->store(true);
        }(ran));
        co_await rt::sleep(100ms);
        EXPECT_TRUE(ran->load());
    });
}

TEST(TaskSet, JoinAllWaitsForTheSlowest) {
    qmtest::run([]() -> awaitable<void> {
        rt::TaskSet set(co_await asio::this_coro::executor);
        auto count = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 5; ++i) {
            set.spawn([](int ms, std::shared_ptr<std::atomic<int>> c) -> awaitable<void> {
                co_await rt::sleep(std::chrono::milliseconds(ms));
                if (ms == 40) throw std::runtime_error("ended abnormally");
                ++*c;
            }(i * 20, count));
        }
        auto t0 = rt::SteadyClock::now();
        co_await set.join_all();
        EXPECT_GE(rt::SteadyClock::now() - t0, 75ms);
        EXPECT_EQ(count->load(), 4);
    });
}

TEST(Blocking, RunsOffTheWorkersAndReportsFailures) {
    qmtest::run([]() -> awaitable<void> {
        auto me = std::this_thread::get_id();
        auto r = co_await rt::spawn_blocking([me] { return std::this_thread::get_id() != me; });
        EXPECT_TRUE(r.ok() && r.value());
        auto bad = co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
        EXPECT_FALSE(bad.ok());
        if (!bad.ok()) {
            EXPECT_EQ(bad.error().kind, ErrorKind::Other);
            EXPECT_NE(bad.error().text.find("boom"), std::string::npos);
        }
    });
}

// Jobs handed to the serial thread at once run there one after another,
// off the caller's thread and the pool's.
TEST(Blocking, SerialJobsRunOneAfterAnotherOnOneThread) {
    rt::Runtime rt(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, most{0};
    const auto pool_thread = qmtest::run(rt, rt::spawn_blocking([] { return std::this_thread::get_id(); }));
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(rt::spawn(rt.executor(), [](std::mutex& mutex, std::set<std::thread::id>& threads,
                                                   std::atomic<int>& running, std::atomic<int>& most) -> awaitable<void> {
            auto job = [&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(5ms);
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                --running;
                return true;
            };
            EXPECT_TRUE((co_await rt::spawn_serial(std::move(job))).ok());
        }(mutex, threads, running, most)));
    }
    for (auto& task : tasks) qmtest::run(rt, task.join());
    EXPECT_EQ(most.load(), 1);
    ASSERT_EQ(threads.size(), 1u);
    ASSERT_TRUE(pool_thread.ok());
    EXPECT_NE(*threads.begin(), pool_thread.value());
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// The stop while a blocking job is held: the shutdown waits for the job,
// and the job's completion, arriving after the workers have stopped, is
// dropped along with the task that awaited it (which never resumes) before
// any context is freed.
TEST(Blocking, AJobHeldAtTheShutdownCompletesIntoNothing) {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false, released = false;
        std::atomic<bool> resumed{false}, task_gone{false}, job_done{false};
    };
    auto st = std::make_shared<State>();
    struct Gone {
        std::shared_ptr<State> st;
        ~Gone() { st->task_gone = true; }
    };
    auto rt = std::make_unique<rt::Runtime>(2);
    rt::spawn(rt->executor(), [](std::shared_ptr<State> st) -> awaitable<void> {
        Gone gone{st};
        auto job = [st] {
            std::unique_lock lock(st->mutex);
            st->started = true;
            st->cv.notify_all();
            st->cv.wait(lock, [&] { return st->released; });  // deaf to the stop, as re-discovery is
            st->job_done = true;
            return 1;
        };
        (void)co_await rt::spawn_blocking(std::move(job));
        st->resumed = true;
    }(st));
    {
        std::unique_lock lock(st->mutex);
        ASSERT_TRUE(st->cv.wait_for(lock, 5s, [&] { return st->started; }));
    }
    // Taken before the releasing thread starts, so that however late this
    // thread runs on, the job is held for 200 ms of the span.
    auto t0 = std::chrono::steady_clock::now();
    std::thread release([st] {
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(st->mutex);
        st->released = true;
        st->cv.notify_all();
    });
    rt.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << "the shutdown did not wait for the job";
    EXPECT_TRUE(st->job_done);
    EXPECT_TRUE(st->task_gone);
    EXPECT_FALSE(st->resumed);
    release.join();
}

// A job that takes the stop token ends soon after the shutdown asks, and the
// shutdown is not held up by the rest of its wait.
TEST(Blocking, LongJobsSeeTheStop) {
    auto rt = std::make_unique<rt::Runtime>(2);
    std::atomic<bool> started{false}, saw_stop{false};
    rt::spawn(rt->executor(), [](std::atomic<bool>& started, std::atomic<bool>& saw) -> awaitable<void> {
        auto job = [&](std::stop_token stop) {
            started = true;
            for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
                if (stop.stop_requested()) {
                    saw = true;
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            return 0;
        };
        (void)co_await rt::spawn_blocking(std::move(job));
    }(started, saw_stop));
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started);
    auto t0 = std::chrono::steady_clock::now();
    rt->shutdown();
    // A job deaf to the stop holds the shutdown for 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(saw_stop);
}

// block_on lends the calling thread: the coroutine and what it spawns on its
// own executor run there, blocking work and spreading reach the run time.
TEST(Runtime, BlockOnRunsOnTheCallingThreadAndSpreadsToWorkers) {
    rt::Runtime rt(2);
    const auto caller = std::this_thread::get_id();
    auto got = rt.block_on([](std::thread::id caller) -> awaitable<int> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto ex = co_await asio::this_coro::executor;
        auto here = co_await rt::spawn_blocking([] { return 20; });
        EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed on the lent thread";

        std::atomic<bool> elsewhere{false};
        auto spread = rt::spawn(rt::spread(ex), [](std::thread::id caller, std::atomic<bool>& out) -> awaitable<void> {
            out = std::this_thread::get_id() != caller;
            co_return;
        }(caller, elsewhere));
        co_await spread.join();
        EXPECT_TRUE(elsewhere) << "spread from the lent thread picks a worker";
        co_return (here.ok() ? here.value() : 0) + 2;
    }(caller));
    EXPECT_EQ(got, 22);
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }()),
                 std::runtime_error);
    // Outside any run time, blocking work is refused, not lost.
    asio::io_context plain;
    std::optional<bool> refused;
    asio::co_spawn(plain, [&]() -> awaitable<void> {
        refused = !(co_await rt::spawn_blocking([] { return 1; })).ok();
    }, asio::detached);
    plain.run();
    EXPECT_EQ(refused, true);
}

TEST(Deadline, OperationOrTimeout) {
    qmtest::run([]() -> awaitable<void> {
        auto quick = []() -> awaitable<int> {
            co_await rt::sleep(5ms);
            co_return 7;
        };
        auto r = co_await rt::with_timeout(10s, quick());
        EXPECT_EQ(r.value_or(0), 7);
        auto t0 = rt::SteadyClock::now();
        auto slow = co_await rt::with_timeout(50ms, rt::sleep(1h));
        EXPECT_FALSE(slow);
        EXPECT_GE(rt::SteadyClock::now() - t0, 50ms);
        EXPECT_LT(rt::SteadyClock::now() - t0, 10s);  // a deadline that did not end it: an hour
    });
}

}  // namespace
