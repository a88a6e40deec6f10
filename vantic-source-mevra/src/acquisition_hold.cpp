#include "vantic_source_mevra/acquisition_hold.hpp"

#include <exception>
#include <utility>

#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "frame.hpp"

namespace vantic_source_mevra {
namespace {

// The report is made only once its task runs: a task for a stopped runtime
// is dropped unstarted, and with it the making of the report.
dvk_runtime::Task<void> run_report(std::function<dvk_runtime::Task<void>()> report_end) {
    co_await report_end();
}

}  // namespace

AcquisitionHold::AcquisitionHold(dvk_runtime::Executor executor,
                                 std::function<dvk_runtime::Task<void>()> report_end)
    : executor_(std::move(executor)), report_end_(std::move(report_end)) {}

AcquisitionHold::AcquisitionHold(AcquisitionHold&& other) noexcept
    : executor_(std::move(other.executor_)),
      report_end_(std::exchange(other.report_end_, nullptr)) {}

AcquisitionHold::~AcquisitionHold() {
    if (!report_end_) {
        return;
    }
    // A hold that goes with its runtime (its frame dropped at the shutdown)
    // reports nothing: spawn drops a task for a stopped runtime unstarted.
    // The source goes with the runtime too.
    try {
        dvk_runtime::spawn(executor_, run_report(std::move(report_end_)));
    } catch (const std::exception& error) {
        // Only a runtime out of memory gets here; the source then stays busy.
        DVK_ERROR(frame::target, "Could not report the end of an acquisition",
                  {"error", error.what()});
    }
}

void AcquisitionHold::disarm() noexcept {
    report_end_ = nullptr;
}

}  // namespace vantic_source_mevra
