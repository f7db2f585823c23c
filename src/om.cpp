#include "om.hpp"

#include "brv/log/logger.hpp"
#include "om_services.hpp"
#include "service_type.hpp"
#include "workers/workers.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <exception>
#include <pthread.h>

namespace {

// Blocks SIGINT and SIGTERM in the calling thread (and in every thread it
// starts) until `unblock`, so that a stop signal arriving during
// configuration stays pending until the signal set is ready for it. The
// caller's mask comes back at the end.
class stop_signals_blocked {
public:
    stop_signals_blocked() {
        sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    void unblock() noexcept {
        sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

    stop_signals_blocked(const stop_signals_blocked&) = delete;
    stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

private:
    static sigset_t stop_signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    sigset_t previous_{};
};

} // namespace

int om_app::run(data::config::params& params) {
    int result = 0;
    try {
        // Every thread made from here on (worker pool, log thread) inherits the
        // blocked mask; only this thread takes the signals, once unblocked.
        stop_signals_blocked blocked;

        services_ = std::make_shared<om_services>();
        auto self = shared_from_this();

        workers_ = services_->configure(params, [self, &params] { self->configured(params); });

        signals_ = std::make_unique<boost::asio::signal_set>(workers_->io_context());
        signals_->add(SIGTERM);
        signals_->add(SIGINT);
        signals_->async_wait([self, &params](const boost::system::error_code& ec, int signal) {
            self->signalled(params, ec, signal);
        });
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
            start_when_ready(params);
        }
        blocked.unblock();

        workers_->wait();
        std::lock_guard lock(mutex_);
        result = start_failed_ ? 1 : 0;
    } catch (const std::exception& e) {
        BRV_LOG_FATAL("Exception: " << e.what());
        result = 1;
    } catch (...) {
        BRV_LOG_FATAL("Unknown exception received");
        result = 1;
    }
    release();
    return result;
}

void om_app::release() noexcept {
    try {
        // Everything bound to the event loop goes before the pool that owns
        // it; the pool's destructor joins its threads on this thread.
        if (workers_) {
            workers_->stop();
        }
        signals_.reset();
        services_.reset();
        workers_.reset();
    } catch (const std::exception& e) {
        BRV_LOG_FATAL("Exception: " << e.what());
    } catch (...) {
        BRV_LOG_FATAL("Unknown exception received");
    }
}

void om_app::configured(data::config::params& params) {
    std::lock_guard lock(mutex_);
    configured_ = true;
    start_when_ready(params);
}

void om_app::start_when_ready(data::config::params& params) {
    // Called with the mutex held.
    if (!configured_ || !ready_ || started_) {
        return;
    }
    started_ = true;
    auto self = shared_from_this();
    auto& io = workers_->io_context();
    boost::asio::post(io, [self, &params] { self->start(params); });
    if (pending_signal_ >= 0) {
        boost::asio::post(io, [self, &params, signal = pending_signal_] {
            self->stop(params, boost::system::error_code(), signal);
        });
        pending_signal_ = -1;
    }
}

void om_app::signalled(data::config::params& params, const boost::system::error_code& ec,
                       int signal) {
    if (ec) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            // The services a stop would ask for are not registered yet.
            pending_signal_ = signal;
            return;
        }
    }
    stop(params, ec, signal);
}

void om_app::start(data::config::params& params) {
    BRV_LOG_INFO("Oremind starting ...");
    auto self = shared_from_this();
    services_->start([self, &params](const boost::system::error_code& ec) {
        if (!ec) {
            return;
        }
        BRV_LOG_ERROR("Oremind start failed, reason: " << ec.message());
        {
            std::lock_guard lock(self->mutex_);
            self->start_failed_ = true;
        }
        self->stop(params, boost::system::error_code(), 0);
    });
}

void om_app::stop(data::config::params& params, const boost::system::error_code& ec, int signal) {
    (void)params;
    if (ec) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            // A second stop (a failed start after a signal, say) changes nothing.
            return;
        }
        stopping_ = true;
    }
    BRV_LOG_INFO("Stop called with signal: " << signal);
    if (stopping_observer_) {
        stopping_observer_();
    }
    auto self = shared_from_this();
    services_->stop([self] {
        BRV_LOG_DEBUG("Services stopped");
        self->workers_->stop();
        BRV_LOG_DEBUG("Workers stopped");
    });
}
