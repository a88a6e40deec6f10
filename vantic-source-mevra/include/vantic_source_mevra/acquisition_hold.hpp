#pragma once

// The busy state of a source and the stop it holds back while an acquisition
// runs, as one object (as Seastar's gate holder): whoever owns it last ends
// the acquisition, however the acquisition ends.

#include <functional>

#include "dvk_runtime/executor.hpp"

namespace vantic_source_mevra {

// Made by the trigger that starts an acquisition, moved into the acquisition's
// task and on into the message that brings its data point back to the source.
// The source's handler of that message ends the acquisition itself and
// disarms the hold. A hold destroyed armed (the task ended by an exception,
// or the message was dropped) spawns `report_end`, which tells the source
// that the acquisition has ended; so a source never stays busy.
class AcquisitionHold {
  public:
    AcquisitionHold(dvk_runtime::Executor executor,
                    std::function<dvk_runtime::Task<void>()> report_end);
    AcquisitionHold(AcquisitionHold&& other) noexcept;
    AcquisitionHold& operator=(AcquisitionHold&& other) = delete;
    AcquisitionHold(const AcquisitionHold&) = delete;
    AcquisitionHold& operator=(const AcquisitionHold&) = delete;
    ~AcquisitionHold();

    // The owner ends the acquisition itself: nothing is reported.
    void disarm() noexcept;

  private:
    dvk_runtime::Executor executor_;
    std::function<dvk_runtime::Task<void>()> report_end_;
};

}  // namespace vantic_source_mevra
