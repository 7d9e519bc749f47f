// Work handed from one thread to a second one, which does it in the order
// it was handed over: the first thread fills slots, the second consumes
// them. A fixed ring of slots bounds the memory; each slot is reused, so a
// slot may keep its buffers from one round to the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

template <class Slot>
class Handoff {
public:
    // `consume` is called once per slot handed over, in order, on the second
    // thread; when that thread cannot be started, on the caller's, at pass().
    Handoff(size_t slots, std::function<void(Slot&)> consume) : ring_(slots ? slots : 1), consume_(std::move(consume)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    ~Handoff() {
        try {
            finish();
        } catch (...) {
        }
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // The next slot to fill, once the second thread is done with it.
    Slot& fill() {
        if (inline_) return ring_[0];
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return filled_ - consumed_ < ring_.size(); });
        return ring_[filled_ % ring_.size()];
    }

    // Hands over the slot fill() gave. Rethrows what consume threw (no
    // further slot is consumed then).
    void pass() {
        if (inline_) {
            if (!failure_) consumeGuarded(ring_[0]);
            rethrowFailure();
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++filled_;
        }
        ready_.notify_one();
        const std::lock_guard<std::mutex> lock(mutex_);
        rethrowFailure();
    }

    // Waits until every slot handed over is consumed and the second thread
    // has ended; rethrows what consume threw.
    void finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                closing_ = true;
            }
            ready_.notify_one();
            thread_.join();
        }
        rethrowFailure();
    }

private:
    void rethrowFailure() {
        if (failure_) {
            std::exception_ptr e = failure_;
            failure_ = nullptr;
            rethrown_ = true;
            std::rethrow_exception(e);
        }
    }

    void consumeGuarded(Slot& slot) {
        try {
            consume_(slot);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    void run() {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return consumed_ < filled_ || closing_; });
                if (consumed_ == filled_) return;
                if (failure_ || rethrown_) {
                    // Nothing more is consumed after a failure; the slots are freed.
                    consumed_ = filled_;
                    freed_.notify_one();
                    continue;
                }
                slot = &ring_[consumed_ % ring_.size()];
            }
            std::exception_ptr failed;
            try {
                consume_(*slot);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (failed) failure_ = failed;
                ++consumed_;
            }
            freed_.notify_one();
        }
    }

    std::vector<Slot> ring_;
    std::function<void(Slot&)> consume_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a slot was handed over, or the end
    std::condition_variable freed_;  // a slot was consumed
    size_t filled_ = 0;              // slots handed over so far
    size_t consumed_ = 0;            // slots consumed so far
    bool closing_ = false;
    bool inline_ = false;
    bool rethrown_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};
