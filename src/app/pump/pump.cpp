// The worker pump: the one place where worker reports become interface
// state, drained without waiting, in arrival order.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/library/state.hpp"
#include "base/lines.hpp"
#include "bubble/processor/processor.hpp"
#include "bubble/view/geometry.hpp"
#include "naming/manager.hpp"
#include "naming/rename.hpp"
#include "recordings/names.hpp"
#include "stream/status.hpp"

namespace virodada::app {

namespace {

// Merges the call operators of several lambdas into one object, so std::visit can pick the handler
// by event type.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Gives the phase that follows an event. Reports such as notices or microphone changes keep the
// current one, while both endings, saved and failed, lead to idle.
uint8_t phase_after(const session::Evt& e, uint8_t now) {
    if (std::holds_alternative<session::evt::Phase>(e)) return phase::preparing;
    if (std::holds_alternative<session::evt::Countdown>(e)) return phase::countdown;
    if (std::holds_alternative<session::evt::Started>(e)) return phase::recording;
    if (std::holds_alternative<session::evt::Paused>(e)) return phase::paused;
    if (std::holds_alternative<session::evt::Saved>(e) || std::holds_alternative<session::evt::Failed>(e)) {
        return phase::idle;
    }
    return now;
}

}  // namespace

// Minutes are not turned into hours: 59 gives "59s", 60 gives "1:00" and 3725 gives "62:05".
std::string duration_text(uint64_t secs) {
    if (secs > 59) return fmt::format("{}:{:02}", secs / 60, secs % 60);
    return fmt::format("{}s", secs);
}

// Reads for example "1:05 · mic · 3 dropped"; the last part is left out when nothing was dropped.
std::string saved_summary(const session::Stats& stats) {
    const char* audio = stats.mic && stats.system_audio ? "mic and speakers"
                        : stats.mic                     ? "mic"
                        : stats.system_audio            ? "speakers"
                                                        : "silent";
    std::string s = duration_text(stats.duration.secs) + " · " + audio;
    if (stats.drops > 0) s += fmt::format(" · {} dropped", stats.drops);
    return s;
}

// Words the stream's last status once the take is over. went_live decides between a stream that
// broke off and one that never started, which the last status alone does not always tell.
std::string stream_outcome_text(const session::StreamStatus& last, bool went_live) {
    using K = stream::StreamState::Kind;
    const std::string why = stream::status::describe(last);
    switch (last.state.kind) {
        case K::NotStarted: return fmt::format("Not streamed: {}.", why);
        case K::Live: return "Streamed live until the take ended.";
        case K::Connecting:
            return went_live ? "The stream was reconnecting when the take ended."
                             : "The stream had not gone live when the take ended.";
        case K::Reconnecting: return fmt::format("The stream was reconnecting when the take ended: {}.", why);
        case K::Ended:
            // An ended stream counts as a success only if it went live, carries no error and
            // exited in the ordinary way. Otherwise it falls through to the closing sentence with
            // the reason.
            if (went_live && !last.error && last.state.outcome.kind == stream::status::ExitOutcome::Kind::Ended)
                return "Streamed live until the take ended.";
            break;
        case K::Stopped: break;
    }
    return (went_live ? "The stream stopped during the take: " : "The stream never went live: ") + why + ".";
}

void VirodadaApp::pump(float zoom) {
    for (;;) {
        auto got = session.events.try_recv();
        if (got.status == RecvStatus::Empty) break;
        // A closed channel reports this on later passes as well, so session_closed guards itself
        // against running twice.
        if (got.status == RecvStatus::Disconnected) {
            session_closed();
            break;
        }
        handle_session_event(std::move(*got.value), zoom);
    }
    for (;;) {
        auto got = transcript.try_recv();
        // Here an empty and a closed channel are treated alike: both just end the loop.
        if (got.status != RecvStatus::Got) break;
        handle_transcript_event(std::move(*got.value));
    }
    const bool naming_on = config.transcript && config.naming.enabled;
    // Worked out after both loops, so a take that ended or a rename that was answered in this very
    // pass already counts.
    const bool idle = phase == phase::idle && !library.rename_pending && !quitting;
    for (auto& e : naming.drain()) handle_title_event(e, idle);
    naming.tick(config.out_dir, naming_on, config.naming.ollama, idle);
}

// Applies one worker report: the phase changes first, then the matching handler runs, and the
// clean-up after a take comes last. Handlers therefore already see the new phase.
void VirodadaApp::handle_session_event(session::Evt evt, float zoom) {
    const uint8_t before = phase;
    phase = phase_after(evt, phase);
    std::visit(
        Overload{
            [&](session::evt::Phase& e) {
                headline = std::move(e.text);
                // A new take starts without the stream status of the one before.
                stream_page.live.reset();
            },
            [&](session::evt::Notice& e) { status = std::move(e.text); },
            [&](session::evt::RemoteStatus& e) {
                discovery.mark_unreachable(e.failure.machine_name, e.failure.message);
                discovery.check_again(e.failure.machine_name);
                machine_notice = services::MachineNotice::remote_failure(e.failure.machine_label,
                                                                         e.failure.machine_name, e.failure.message);
                // The selection is carried over by id, because an index may point at another
                // display after the rebuild. An index out of range keeps nothing.
                std::optional<std::string> keep;
                if (selected_display < displays.size()) keep = displays[selected_display].id;
                rebuild_displays(keep);
            },
            [&](session::evt::Countdown& e) {
                end_hold_gesture();
                countdown = e.n;
                // A count of zero clears the headline.
                headline = e.n ? std::to_string(e.n) : std::string();
            },
            [&](session::evt::Started& e) {
                // This report comes both at the start of a take and after a pause. Only the first
                // one places the HUD and the bubble and starts the clock.
                end_hold_gesture();
                diag = std::move(e.diag);
                // Read before started_at is filled below; take_end_steps empties it again, so the
                // next take counts as first.
                const bool first = !take_elapsed.started_at;
                std::optional<nlohmann::json> bypass;
                if (camera_feed) bypass = bubble::processor::bypass_fact_from_flag(camera_feed->over_budget());
                if (diag) {
                    if (auto facts = bubble::processor::take_start_setting_facts(first, config.camera_effects, bypass)) {
                        diag->fact("camera.effects", facts->first);
                        diag->fact("camera.bypass", facts->second);
                    }
                }
                status.clear();
                headline = "Recording";
                // One reading serves both the start and the end of a pause, so the two cannot
                // drift apart.
                const Instant now = clock_->now();
                if (first) {
                    hud_needs_placement = true;
                    take_elapsed.started_at = now;
                    take_elapsed.paused_total = {};
                }
                // Adds the finished pause and clears its start in one step: paused at 10 seconds
                // and resumed at 25 adds 15 to the total.
                if (auto since = std::exchange(take_elapsed.paused_since, std::nullopt)) {
                    take_elapsed.paused_total += now - *since;
                }
                if (camera_feed) {
                    // A feed that is already open gets the recorder at the first start only; a
                    // resume leaves it alone.
                    if (first && diag) camera_feed->attach_diag(*diag);
                } else if (auto camera = selected_camera(); camera && !quitting && !config.camera_only && config.bubble) {
                    // The feed of a take whose start found no camera ready (or a
                    // worker that began without one) opens now, so the bubble
                    // and its diagnostics are recorded from here on.
                    const auto mode = avatar_mode(config) ? bubble::avatar::PresentationMode::Avatar
                                                          : bubble::avatar::PresentationMode::Camera;
                    // Without a recorder the feed gets an empty one, so it can start either way.
                    camera_feed = services::CameraFeed::start(camera->id, config.camera_effects, mode,
                                                              diag.value_or(::virodada::diag::Diag{}));
                    feed_camera_id = camera->id;
                }
                // Comes after the feed may have been opened, since the placement returns early
                // without one.
                if (first) place_bubble_at_take_start(zoom);
            },
            [&](session::evt::Paused&) {
                status.clear();
                headline = "Paused";
                // A repeated pause report keeps the first time, so none of the pause is lost from
                // the total.
                if (!take_elapsed.paused_since) take_elapsed.paused_since = clock_->now();
            },
            [&](session::evt::DisplayChanged& e) { display_changed(e.id, zoom); },
            [&](session::evt::MicChanged& e) {
                // The setting follows what the worker reports, and is saved so the next take
                // starts the same way. Any older complaint about the microphone no longer applies.
                status.clear();
                mic_unavailable.clear();
                config.mic = e.on;
                save_config();
            },
            [&](session::evt::MicUnavailable& e) {
                // Logged before the move, which leaves the text in the event unspecified.
                linef("virodada: recording without the microphone: {}", e.why);
                mic_unavailable = std::move(e.why);
            },
            [&](session::evt::SystemAudioUnavailable& e) {
                linef("virodada: recording without the system audio: {}", e.why);
                system_audio_unavailable = std::move(e.why);
            },
            [&](session::evt::SystemAudioChanged& e) {
                status.clear();
                system_audio_unavailable.clear();
                config.system_audio = e.on;
                save_config();
            },
            [&](session::evt::Stream& e) {
                // The first stream status of a take asks for a new HUD placement: display_changed
                // reckons 673 points of width with a stream and 560 without.
                if (!stream_page.live) hud_needs_placement = true;
                // Stays set through later reconnects until take_end_steps has used it for the
                // outcome text.
                if (e.status.state.is(stream::StreamState::Kind::Live)) stream_went_live = true;
                stream_page.live = e.status;
            },
            [&](session::evt::Saved& e) {
                // The end steps use and clear the take's state before on_saved fills in the
                // result.
                take_end_steps();
                on_saved(e);
            },
            [&](session::evt::Failed& e) {
                // Dropping the live status before the end steps means they write no stream outcome
                // for a take that failed outright. A take cut short keeps its sound warnings and
                // gets an outcome.
                if (!e.cut_short) {
                    mic_unavailable.clear();
                    system_audio_unavailable.clear();
                    stream_page.live.reset();
                }
                take_end_steps();
                status.clear();
                // A stop before the recording began is the user's choice,
                // not a failure.
                if (!e.cut_short && e.message == session::kCancelled) {
                    linef("virodada: take cancelled before recording began");
                    headline = std::string(kCancelledBeforeRecording);
                    // Leaves only this handler; the idle check after the visit still runs.
                    return;
                }
                linef("virodada: take {}: {}", e.cut_short ? "cut short" : "failed", e.message);
                headline = (e.cut_short ? "Cut short: " : "Failed: ") + e.message;
            },
        },
        evt);
    // Runs on the change into idle, not on each report received while idle.
    if (before != phase::idle && phase == phase::idle) after_take();
}

// Handles the four kinds of transcript report: a rename result, a failed action, a job's state and
// a job's progress. Views are matched by the recording's key, and a job's numbers also by its id.
void VirodadaApp::handle_transcript_event(transcript::TranscriptEvt evt) {
    namespace te = transcript::evt;
    using View = services::TranscriptView;
    if (auto* r = std::get_if<te::RenameResult>(&evt)) {
        // The pending rename is cleared on success and failure alike; while it is set, pump does
        // not count as idle for naming. Without one, the key comes from the path in the report.
        const fs::path old_key = library.rename_pending ? *std::exchange(library.rename_pending, std::nullopt)
                                                        : recording_path::key(r->from);
        if (auto* error = std::get_if<std::string>(&r->result)) {
            library.notice = *error;
            return;
        }
        const fs::path renamed = std::get<fs::path>(r->result);
        // Views under the old name go, and the transcript is read again from the renamed
        // recording.
        std::erase_if(transcript_views, [&](const View& v) { return v.key == old_key; });
        remember_last_file(renamed);
        last_transcript = services::hydrate_transcript_job(renamed);
        config.last_file = renamed;
        // A failed save does not undo the rename, so it is only added to the notice further down.
        auto saved = config.save_to_inner(config_path, false);
        headline = "Saved " + recordings::display_name(renamed);
        setup.saved_title = headline;
        // The saved row follows only if it shows this same recording; another take's row keeps its
        // path.
        if (setup.saved_take && recording_path::key(setup.saved_take->path) == old_key) setup.saved_take->path = renamed;
        library.notice = "Renamed to " + recordings::name(renamed);
        if (!saved) library.notice += fmt::format(", but could not remember the selection: {:#}", saved.error());
        library.rescan();
        return;
    }
    if (auto* f = std::get_if<te::ActionFailed>(&evt)) {
        recordings_status = f->path.native() + ": " + f->message;
        return;
    }
    if (auto* s = std::get_if<te::JobState>(&evt)) {
        const fs::path key = recording_path::key(s->path);
        // "Selected" means the same recording as the last file; "current" is stricter and needs
        // the same job as the one shown too.
        const bool selected = last_file_key && *last_file_key == key;
        const bool current = last_transcript && last_transcript->job_id == s->job_id && last_transcript->key == key;
        View v{s->job_id, s->path, key, s->detail, 0, 0, s->status};
        // A state report brings no progress, so the counts are carried over from the same job,
        // first from the list and then from the shown transcript. A queued job starts again at
        // zero.
        if (s->status != transcript::manifest::Status::queued) {
            auto same = [&](const View& o) { return o.job_id == s->job_id && o.key == key; };
            if (auto it = std::find_if(transcript_views.begin(), transcript_views.end(), same); it != transcript_views.end()) {
                v.consumed_us = it->consumed_us;
                v.duration_us = it->duration_us;
            } else if (current) {
                v.consumed_us = last_transcript->consumed_us;
                v.duration_us = last_transcript->duration_us;
            }
        }
        // One view per recording: a new job for the same key replaces the older job's view.
        auto it = std::find_if(transcript_views.begin(), transcript_views.end(), [&](const View& o) { return o.key == key; });
        if (it != transcript_views.end()) {
            *it = v;
        } else {
            transcript_views.push_back(v);
        }
        // With a job path set, only that recording or the job already shown may take over the
        // display. Without one, an active job, the selected recording or the shown job may.
        const bool follows = transcript_job_path ? (current || *transcript_job_path == key)
                                                 : (transcript::manifest::is_active(s->status) || selected || current);
        if (follows) last_transcript = v;
        return;
    }
    // The three other kinds have returned above, so only progress is left; std::get would throw on
    // anything else.
    const auto& p = std::get<te::JobProgress>(evt);
    const fs::path key = recording_path::key(p.path);
    auto update = [&](View& v) {
        // Both id and key must match, so a late report from a replaced job does not change its
        // successor's numbers.
        if (v.job_id == p.job_id && v.key == key) {
            v.consumed_us = p.consumed_us;
            v.duration_us = p.duration_us;
        }
    };
    for (View& v : transcript_views) update(v);
    if (last_transcript) update(*last_transcript);
}

// Drops what belonged to the take once the phase is idle. The committed displays go before the
// rebuild, as they only let display_changed bring back a display during a take.
void VirodadaApp::after_take() {
    crop_editor.reset();
    camera_monitor.reset();
    committed_displays.clear();
    rebuild_displays(std::nullopt);
}

void VirodadaApp::take_end_steps() {
    // The stream's last word outlives the take, in the panel.
    if (stream_page.live) stream_outcome = stream_outcome_text(*stream_page.live, stream_went_live);
    // Cleared only after the outcome text above has read it.
    stream_went_live = false;
    stream_page.live.reset();
    camera_ready.reset();
    feed_camera_id.reset();
    // Assets installed meanwhile count for the next take.
    avatar_assets.clear();
    // With the feature off, the list stays empty.
    if (config.features.live_avatar) avatar_assets = bubble::avatar::rows::installed_rows(config_path);
    effects_hold = {};
    // Both members are empty afterwards, so the next take opens its own recorder and feed.
    hand_over_camera_and_diag();
    take_elapsed = {};
    previous_app_activated = false;
    exclusion_refreshes = 0;
}

// Shows the finished take in the panel, remembers it as the last file and then queues the
// follow-up work, if transcripts are on. A failure to queue naming is logged and does not touch
// the recording.
void VirodadaApp::on_saved(const session::evt::Saved& saved) {
    const auto& stats = saved.stats;
    const std::string name = recordings::display_name(stats.path);
    const std::string summary = saved_summary(stats);
    linef("virodada: peak RSS {}", saved.peak_memory);
    headline = "Saved " + name;
    // Kept beside the headline so renamed_by_naming can tell whether the headline still shows this
    // take.
    setup.saved_title = headline;
    // The summary that counts the drops is hidden behind the saved row,
    // and the drops are said with it; the sound's gaps and a stopped
    // capture come in the notice that follows.
    setup.saved_take = setup::SavedTake{stats.path, clock().wall(),
                                        stats.drops ? library::dropped_words(stats.drops) : std::string()};
    library.rescan();
    setup.saved_summary = summary;
    status = summary;
    // Must come before the transcript is queued, which takes its path from last_file.
    remember_last_file(stats.path);
    config.last_file = stats.path;
    save_config();
    if (config.transcript && config.naming.enabled) {
        if (auto admitted = naming::state::admit(stats.path); !admitted) {
            linef("virodada: could not queue naming: {:#}", admitted.error());
        }
    }
    if (config.transcript) {
        probe_transcriber();
        if (last_file) (void)transcript.queue(*last_file);
    }
}

void VirodadaApp::end_hold_gesture() {
    if (camera_feed) camera_feed->show_original = false;
    // Marks a release only if a hold had begun, so an idle gesture is not changed.
    if (effects_hold.started) effects_hold.released = true;
}

void VirodadaApp::hand_over_camera_and_diag() {
    // The recorder's last reference joins its writer, and a feed's worker
    // must be joined: both happen on the clean-up registry, off this thread.
    auto recorder = std::exchange(diag, std::nullopt);
    // Taken out of the members first, so nothing on this thread keeps using a feed that is being
    // shut down.
    auto feed = std::exchange(camera_feed, std::nullopt);
    // With a feed, the recorder goes along with it; a recorder alone is finished by itself, and
    // with neither nothing happens.
    if (feed) {
        (void)services::CameraFeed::finish_diag(std::move(*feed), recorder.value_or(::virodada::diag::Diag{}));
    } else if (recorder) {
        (void)bubble::feed::Worker::finish_pending(std::move(*recorder),
                                                   bubble::cleanup::CleanupTasks::default_registry());
    }
}

void VirodadaApp::place_bubble_at_take_start(float zoom) {
    if (!camera_feed) return;
    std::optional<bubble::view::Area> area;
    if (auto a = capture_area()) area = bubble::view::Area{a->x, a->y, a->width, a->height};
    // The remembered position is handed in with the capture area, which may be missing; without a
    // result the bubble stays where it is.
    if (auto at = bubble::view::first_placement(config.bubble_x, config.bubble_y, area, zoom)) {
        camera_feed->move_bubble(*at);
    }
}

void VirodadaApp::handle_title_event(const naming::Event& e, bool idle) {
    const bool naming_on = config.transcript && config.naming.enabled;
    auto handled = naming::handle(e, idle, naming_on, config, config_path);
    // Set before the move is looked at, so a successful rename clears even a status that came with
    // it.
    if (handled.status) title_status = std::move(*handled.status);
    if (handled.moved) {
        renamed_by_naming(handled.moved->first, handled.moved->second);
        // An earlier failure no longer describes the recording.
        title_status.clear();
    }
}

// Lets everything that refers to the recording follow its new name: the views, the shown
// transcript, the job path, the selection and the saved row.
void VirodadaApp::renamed_by_naming(const fs::path& from, const fs::path& to) {
    const fs::path old_key = recording_path::key(from);
    const fs::path new_key = recording_path::key(to);
    auto follow = [&](services::TranscriptView& v) {
        // Either the path or the key is enough, as a view may hold the same file spelled
        // differently.
        if (v.path == from || v.key == old_key) {
            v.path = to;
            v.key = new_key;
        }
    };
    for (auto& v : transcript_views) follow(v);
    if (last_transcript) follow(*last_transcript);
    // Worked out on a copy and written back after remember_last_file, so whatever that call does
    // to the member does not replace the tracked job.
    auto job_path = transcript_job_path;
    if (job_path && *job_path == old_key) job_path = new_key;
    if ((last_file && *last_file == from) || (last_file_key && *last_file_key == old_key)) {
        // The same recording stays selected under its new name.
        remember_last_file(to);
        transcript_job_path = job_path;
    } else {
        transcript_job_path = job_path;
        library.rescan();
    }
    if (setup.saved_take && (setup.saved_take->path == from || recording_path::key(setup.saved_take->path) == old_key)) {
        // Compared before saved_title changes. A headline that has moved on to something else is
        // left alone.
        const bool headline_shows_it = headline == setup.saved_title;
        setup.saved_take->path = to;
        setup.saved_title = "Saved " + recordings::name(to);
        if (headline_shows_it) headline = setup.saved_title;
    }
}

// Moves the selection, the HUD and the bubble to the display the worker now records, then stores
// it as the last display.
void VirodadaApp::display_changed(const std::string& id, float zoom) {
    const auto key = discovery.key_for_display(id);
    status.clear();
    if (machine_notice && key && machine_notice->key == *key) machine_notice.reset();
    // Gives an index and not a pointer, because the push_back below may move the list's elements.
    auto find = [&](const std::vector<displays::Display>& list) -> std::optional<size_t> {
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].id == id) return i;
        }
        return std::nullopt;
    };
    // During a take the recorded display may be missing from the current list; it is then put back
    // from the committed ones so it can be selected.
    if (phase != phase::idle && !find(displays)) {
        if (auto c = find(committed_displays)) displays.push_back(committed_displays[*c]);
    }
    // Looked up again, since the step above may just have added it.
    const auto i = find(displays);
    if (i && crop_editor) crop_editor->display = id;
    if (i && *i != selected_display) {
        // Called while selected_display still names the old display.
        lock_area();
        selected_display = *i;
        const auto& d = displays[*i];
        if (d.width > 1 && d.height > 1) {
            hud_needs_placement = true;
            // The HUD's width in unzoomed points, with 57 more for the area lock: a stream with
            // the lock gives 730.
            float w = stream_page.live ? 673.f : 560.f;
            if (area_lock() != crop_guide::AreaLock::not_applicable) w += 57.f;
            w *= zoom;
            // Centred, but at least 12 from the left edge: on a 1920 wide display at zoom 1, a
            // width of 560 starts 680 in.
            hud_position = placement::Point{d.x + std::max((d.width - w) * 0.5f, 12.f), d.y + 18.f};
            // The bubble follows into the new capture area, bottom right.
            if (auto area = capture_area(); area && area->width > 1 && area->height > 1 && camera_feed) {
                const bubble::view::Area a{area->x, area->y, area->width, area->height};
                // No stored position is passed, unlike at the start of a take, because the old one
                // belongs to the previous display. The new one is saved with the configuration
                // below.
                if (auto at = bubble::view::first_placement(std::nullopt, std::nullopt, a, zoom)) {
                    camera_feed->move_bubble(*at);
                    config.bubble_x = at->x;
                    config.bubble_y = at->y;
                }
            }
        }
    }
    rebuild_displays(id);
    // Stored even when the id was found in neither list.
    config.last_display = id;
    save_config();
}

void VirodadaApp::session_closed() {
    // pump calls this on each pass once the channel is closed; only the first call may act.
    if (session_ended) return;
    session_ended = true;
    // A worker that is gone cannot finish the take the interface waits on:
    // the interface returns to idle instead of showing dead controls.
    const bool in_take = phase != phase::idle;
    if (in_take) {
        phase = phase::idle;
        after_take();
    }
    // Runs outside a take as well, so a camera feed or recorder still held is handed over.
    take_end_steps();
    // While quitting, the clean-up is enough; no message is set and the panel is not brought up.
    if (quitting) return;
    headline = std::string(kWorkerStopped);
    status.clear();
    if (in_take) show_panel();
}

}  // namespace virodada::app
