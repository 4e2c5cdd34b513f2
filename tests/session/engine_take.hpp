#pragma once
// Runs one take of the session worker over the program's engine, pumping
// the main queue the worker hands its capture work to, until the worker
// ends (a test sends Quit when it has what it needs).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "linux_rt/linux_rt.hpp"
#include "session/recorder/recorder.hpp"
#include "session/session.hpp"

namespace vd_session_test {

// `tick` runs on every round, before the next event is read; `on_event`
// sees each event. A take that has not ended after two minutes is stopped
// and fails the test.
inline void drive_engine_take(virodada::session::Start start,
                              const std::function<void(virodada::session::CmdSender&)>& tick,
                              const std::function<void(virodada::session::CmdSender&, virodada::session::Evt&)>& on_event) {
    using namespace virodada::session;
    using namespace std::chrono_literals;
    virodada::linux_rt::set_main_thread();
    Environment env;
    env.engine = recorder::make();
    env.make_diag = [] { return virodada::diag::Diag(); };
    Handle h = spawn(env);
    h.commands.send(cmd::Start{std::make_unique<Start>(std::move(start))});
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        virodada::linux_rt::run_main_queue_for(10ms);
        tick(h.commands);
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the take did not end";
            h.commands.send(cmd::Stop{});
            h.commands.send(cmd::Quit{});
        }
        auto r = h.events.try_recv();
        if (r.status == virodada::RecvStatus::Disconnected) break;
        if (r.status != virodada::RecvStatus::Got) continue;
        on_event(h.commands, *r.value);
    }
}

}  // namespace vd_session_test
