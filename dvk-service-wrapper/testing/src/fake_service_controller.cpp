/*
 * Runs a service's main function on its own thread while the calling thread plays the service
 * manager, handing queued controls to the registered handler one at a time. Tests use other
 * threads to send controls, wait for reported states and set up failures. All of them share one
 * mutex and one condition variable, so each change a waiter depends on is followed by a notify.
 * Failures must be set before the call they are meant to hit.
 */
#include "dvk_service_wrapper/testing/fake_service_controller.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace dvk_service_wrapper::testing {

using dvk_common::unexpected;

dvk_common::Result<void, ServiceControlError> FakeServiceController::run_dispatcher(
    std::string_view service_name, ServiceMain service_main) {
    {
        const std::lock_guard lock(mutex_);
        if (connection_failure_) {
            return unexpected(ServiceControlError::winapi(*connection_failure_));
        }
    }
    std::thread service([this, &service_main, name = std::string(service_name)] {
        service_main({name});
        const std::lock_guard lock(mutex_);
        service_ended_ = true;
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (true) {
        // The end of the service wins over queued controls: those still waiting are dropped
        // without reaching the handler.
        changed_.wait(lock, [&] { return service_ended_ || (!controls_.empty() && handler_); });
        if (service_ended_) {
            break;
        }
        Control* next = controls_.front();
        controls_.pop_front();
        // Once popped, the control is in neither the queue nor answered. This pointer tells
        // control() that its stack object is still in use, even if the service ends meanwhile.
        in_progress_ = next;
        const ControlHandler handler = handler_;
        // The handler runs unlocked because it may report a status, which takes the same
        // non-recursive mutex.
        lock.unlock();
        const std::uint32_t answer = handler(next->code);
        lock.lock();
        next->answer = answer;
        in_progress_ = nullptr;
        changed_.notify_all();
    }
    // Controls sent after the end get no answer.
    for (Control* left : controls_) {
        left->answer = std::nullopt;
    }
    controls_.clear();
    changed_.notify_all();
    lock.unlock();
    // The thread uses service_main by reference, so it must finish before this call returns.
    service.join();
    return {};
}

dvk_common::Result<void, ServiceControlError> FakeServiceController::register_control_handler(
    std::string_view service_name, ControlHandler handler) {
    const std::lock_guard lock(mutex_);
    if (registration_failure_) {
        return unexpected(ServiceControlError::winapi(*registration_failure_));
    }
    registered_name_ = std::string(service_name);
    handler_ = std::move(handler);
    changed_.notify_all();
    return {};
}

dvk_common::Result<void, ServiceControlError> FakeServiceController::set_service_status(
    const ServiceStatus& status) {
    const std::lock_guard lock(mutex_);
    if (report_failure_ && report_failure_->first == status.current_state) {
        // A refused report is not recorded, so wait_for_state() never sees it.
        return unexpected(ServiceControlError::winapi(report_failure_->second));
    }
    statuses_.push_back(status);
    changed_.notify_all();
    return {};
}

void FakeServiceController::fail_connection(platform::OsError error) {
    const std::lock_guard lock(mutex_);
    connection_failure_ = std::move(error);
}

void FakeServiceController::fail_registration(platform::OsError error) {
    const std::lock_guard lock(mutex_);
    registration_failure_ = std::move(error);
}

void FakeServiceController::fail_report(ServiceState state, platform::OsError error) {
    const std::lock_guard lock(mutex_);
    // Only one state can fail at a time; a second call replaces the first.
    report_failure_ = std::pair{state, std::move(error)};
}

// The timeout covers only the wait for a handler. After that the call blocks until the handler
// answers or the service ends, and gives nullopt if no answer came.
std::optional<std::uint32_t> FakeServiceController::control(std::uint32_t code,
                                                            std::chrono::milliseconds timeout) {
    Control sent{code, std::nullopt};
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return handler_ != nullptr; }) || service_ended_) {
        return std::nullopt;
    }
    // The queue holds a pointer to this stack frame, so the wait below may end only when the
    // dispatcher has let go of it.
    controls_.push_back(&sent);
    changed_.notify_all();
    changed_.wait(lock, [&] {
        return sent.answer.has_value() ||
               (service_ended_ && in_progress_ != &sent &&
                std::find(controls_.begin(), controls_.end(), &sent) == controls_.end());
    });
    return sent.answer;
}

bool FakeServiceController::wait_for_state(ServiceState state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Searches the whole history: after Running and then Stopped, waiting for Running succeeds
        // at once.
        return std::any_of(statuses_.begin(), statuses_.end(), [&](const ServiceStatus& status) {
            return status.current_state == state;
        });
    });
}

std::vector<ServiceStatus> FakeServiceController::statuses() const {
    const std::lock_guard lock(mutex_);
    return statuses_;
}

std::vector<ServiceState> FakeServiceController::states() const {
    const std::lock_guard lock(mutex_);
    std::vector<ServiceState> states;
    states.reserve(statuses_.size());
    for (const auto& status : statuses_) {
        states.push_back(status.current_state);
    }
    return states;
}

std::string FakeServiceController::registered_name() const {
    const std::lock_guard lock(mutex_);
    return registered_name_;
}

}  // namespace dvk_service_wrapper::testing
