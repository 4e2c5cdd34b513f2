/*
 * Builds a manifest as plain JSON without going through the Manifest type, so a test can change or
 * drop a field before writing it out and loading it.
 */
#pragma once
// Transcript job manifests written by hand, in the format the transcript
// worker writes.

#include <string>

#include <nlohmann/json.hpp>

namespace vd_test {

// A manifest of job `<stem>-0123456789ab` in state `status` with one attempt.
inline nlohmann::ordered_json job_manifest(const std::string& stem, const std::string& status,
                                           const std::string& source_path) {
    const std::string job = stem + "-0123456789ab";
    // Whatever is not one of the four active statuses counts as finished, even a word that is no
    // status.
    const bool terminal = status != "queued" && status != "decoding" && status != "transcribing" && status != "writing";
    nlohmann::ordered_json attempt = {
        {"attempt", job + "-a1"}, {"started_at_ms", 1000}, {"ended_at_ms", nullptr}, {"status", status}};
    // Loading checks that a finished attempt has an end time; this one equals `updated_at_ms`.
    if (terminal) attempt["ended_at_ms"] = 2000;
    return {
        {"schema", "virodada.transcript-job/v1"},
        {"job", job},
        {"attempt", job + "-a1"},
        {"status", status},
        {"source", {{"sha256", std::string(64, 'a')}, {"size_bytes", 1}, {"path", source_path}}},
        {"created_at_ms", 1000},
        {"updated_at_ms", 2000},
        {"duration_us", nullptr},
        {"protocol", nullptr},
        {"provider", nullptr},
        {"model_id", nullptr},
        {"model_revision", nullptr},
        {"timing", nullptr},
        {"artifacts", nlohmann::ordered_json::array()},
        {"failure", nullptr},
        {"attempts", nlohmann::ordered_json::array({attempt})},
    };
}

}  // namespace vd_test
