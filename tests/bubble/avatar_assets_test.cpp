// Installed avatar assets: listing, manifest validation, the rows and the
// reasons a take or a calibration is refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/json.hpp"
#include "bubble/avatar/assets.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace manifest = virodada::bubble::avatar::manifest;
namespace rows = virodada::bubble::avatar::rows;
using nlohmann::json;
using rows::AssetRow;

// The record that other tests bend in one place, so it has to pass validation by itself; a second
// fault here would blur which rule a case has hit. The range of brow has equal ends, 1.0 and 1.0,
// which does not count as inverted.
json valid() {
    return json::parse(R"({
      "schema": "virodada.avatar-asset/v1", "id": "fox", "provider": "local",
      "shapes": {"input": [256, 256], "output": [512, 512]},
      "runtime": {"os": ["linux"], "arch": ["x86_64"]},
      "hashes": {"models/fox.onnx": "abc"},
      "calibration": {"expressions": ["jaw_open", "blink_left", "blink_right", "smile", "brow", "head_rotation"],
                      "ranges": {"brow": [1.0, 1.0]}},
      "disk_bytes": 10, "source": "made here", "terms": "CC0"})");
}

// Lays out what the lookup expects: assets in an avatars folder beside the settings file. The
// settings file is never written, so its path alone is enough to find them.
class Assets : public ::testing::Test {
protected:
    // Returns the manifest's path because the expected error texts contain it.
    fs::path install(const std::string& folder, const std::string& text) {
        fs::create_directories(avatars_ / folder);
        vd_test::write_file(avatars_ / folder / "manifest.json", text);
        return avatars_ / folder / "manifest.json";
    }
    // Lists and loads afresh on each call, so it sees what the test has put on disk up to then.
    std::vector<AssetRow> rows_now() { return rows::load_asset_rows_from(manifest::installed_assets_at(settings_)); }

    // Has to stay the first member: members are initialised in the order of declaration, and both
    // paths below are built from this one.
    vd_test::TempDir dir_;
    fs::path settings_ = dir_ / "config.toml";
    fs::path avatars_ = dir_ / "avatars";
};

TEST_F(Assets, NoFolderNoRowsAndTheSelectionIsNotInstalled) {
    EXPECT_TRUE(manifest::installed_assets_at(settings_).empty());
    // nullopt means nothing blocks the take. With the first argument false, the same missing asset
    // gives no reason.
    EXPECT_EQ(rows::avatar_take_block(true, {}, "abc"), "Selected asset abc is not installed.");
    EXPECT_EQ(rows::avatar_take_block(true, {}, std::nullopt), "No avatar selected.");
    EXPECT_EQ(rows::avatar_take_block(false, {}, "abc"), std::nullopt);
}

TEST_F(Assets, RowsInFolderOrderWithTheirErrors) {
    // b is made before a, so the order asserted below is that of the folder names, not of
    // creation. Four entries give three rows: the plain file is passed over, while a folder
    // without a manifest still gets a row with its error.
    install("b-valid", valid().dump());
    fs::create_directories(avatars_ / "a-empty");
    vd_test::write_file(avatars_ / "plain-file", "x");
    fs::path broken = install("c-broken", "{not json");
    auto list = rows_now();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, AssetRow::Kind::Invalid);
    // rfind with position 0 matches only at the start, so the test fixes the step and the path and
    // leaves the wording of the cause open.
    EXPECT_EQ(list[0].message.rfind("read " + (avatars_ / "a-empty" / "manifest.json").string() + ": ", 0), 0u)
        << list[0].message;
    EXPECT_EQ(list[1].kind, AssetRow::Kind::Listed);
    EXPECT_EQ(list[1].id, "fox");
    EXPECT_EQ(list[1].block_reason, "no qualified provider on this profile");
    EXPECT_EQ(list[2].message.rfind("parse " + broken.string() + ": ", 0), 0u) << list[2].message;

    // A valid asset still blocks the take; a broken one is found by its
    // folder name and blocks with its error.
    EXPECT_EQ(rows::avatar_take_block(true, list, "fox"), "no qualified provider on this profile");
    EXPECT_EQ(rows::avatar_take_block(true, list, "c-broken"), list[2].message);
    namespace cal = virodada::bubble::avatar::calibration;
    // The list and the id stay the same in these three calls: either flag being false hides the
    // asset's own reason behind one about the state of the view.
    EXPECT_EQ(cal::calibration_unavailable_reason(false, true, list, "fox"), "Calibrate is for Avatar mode.");
    EXPECT_EQ(cal::calibration_unavailable_reason(true, false, list, "fox"), "Frozen for this take");
    EXPECT_EQ(cal::calibration_unavailable_reason(true, true, list, "fox"), "no qualified provider on this profile");
    EXPECT_EQ(AssetRow::dir_label(avatars_ / "b-valid"), "b-valid");
}

TEST_F(Assets, ValidationMessagesNameTheManifest) {
    struct Case {
        std::function<void(json&)> edit;
        std::string message;
    };
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so those two rows need
    // the check to be made on the value as a float. "a..b" is refused although its dots are no
    // path component of their own.
    std::vector<Case> cases = {
        {[](json& j) { j["schema"] = "other"; }, "manifest schema is \"other\", expected virodada.avatar-asset/v1"},
        {[](json& j) { j["id"] = "  "; }, "asset id is empty"},
        {[](json& j) { j["provider"] = ""; }, "provider is empty"},
        {[](json& j) { j["shapes"]["input"] = {0, 256}; }, "input and output shapes must be non-zero"},
        {[](json& j) { j["shapes"]["output"] = {512, 256}; }, "output shape must be square, got 512x256"},
        {[](json& j) { j["shapes"]["output"] = {4096, 4096}; }, "output shape side 4096 exceeds 2048"},
        {[](json& j) { j["hashes"] = json::object(); }, "hashes must list at least one file"},
        {[](json& j) { j["hashes"] = {{"models/../x.onnx", "d"}}; }, "illegal asset path models/../x.onnx"},
        {[](json& j) { j["hashes"] = {{"/abs/file", "d"}}; }, "illegal asset path /abs/file"},
        {[](json& j) { j["hashes"] = {{"a..b", "d"}}; }, "illegal asset path a..b"},
        {[](json& j) { j["hashes"] = {{"", "d"}}; }, "illegal asset path "},
        {[](json& j) { j["source"] = " "; }, "source is empty"},
        {[](json& j) { j["terms"] = ""; }, "redistribution terms are empty"},
        {[](json& j) { j["runtime"]["os"] = json::array(); }, "runtime os and arch must be non-empty"},
        {[](json& j) { j["calibration"]["expressions"] = {"jaw_open"}; }, "missing calibration expression blink_left"},
        {[](json& j) { j["calibration"]["gains"] = {{"smile", 1e39}}; }, "calibration gain smile must be finite"},
        {[](json& j) { j["calibration"]["neutral_offsets"] = {{"brow", -1e39}}; },
         "calibration offset brow must be finite"},
        {[](json& j) { j["calibration"]["ranges"] = {{"smile", {2.0, 1.0}}}; },
         "calibration range smile is inverted (2 > 1)"},
        {[](json& j) { j["calibration"]["ranges"] = {{"smile", {1.5, 1.25}}}; },
         "calibration range smile is inverted (1.5 > 1.25)"},
        {[](json& j) { j.erase("terms"); }, "missing field `terms`"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh copy keeps the edits from adding up, so each case breaks the record in its own
        // way only.
        json j = valid();
        cases[i].edit(j);
        fs::path file = install("a" + std::to_string(i), j.dump());
        auto loaded = manifest::AssetManifest::load(file);
        ASSERT_FALSE(loaded) << cases[i].message;
        std::string full = loaded.error().to_string(true);
        EXPECT_TRUE(full.ends_with(cases[i].message)) << full;
        // The error may start with the bare path or with "parse" and the path; either way it tells
        // which of several installed manifests is at fault.
        EXPECT_EQ(full.rfind(file.string(), 0) == 0 || full.rfind("parse " + file.string(), 0) == 0, true) << full;
    }
    // The array form of the record is read too.
    json arr = json::array();
    // The array form goes by position, so this list is the field order of the record. Walking
    // valid() would not do: nlohmann::json keeps object keys sorted by name.
    for (const char* k : {"schema", "id", "provider", "shapes", "runtime", "hashes", "calibration", "disk_bytes",
                          "source", "terms"})
        arr.push_back(valid()[k]);
    EXPECT_TRUE(manifest::AssetManifest::load(install("array", arr.dump())));
}

// The manifest is read on the main thread: a FIFO in its place is refused
// at once instead of waiting for a writer.
TEST_F(Assets, AManifestThatIsAFifoIsRefusedWithoutWaiting) {
    fs::create_directories(avatars_ / "pipe");
    ASSERT_EQ(::mkfifo((avatars_ / "pipe" / "manifest.json").c_str(), 0600), 0);
    auto loaded = manifest::AssetManifest::load(avatars_ / "pipe" / "manifest.json");
    ASSERT_FALSE(loaded);
    // The message names just the step and the path, without the cause of the refusal.
    EXPECT_EQ(loaded.error().message(), "read " + (avatars_ / "pipe" / "manifest.json").string());
    // The listing meets the same FIFO; it too must return and give the folder a row.
    auto list = rows_now();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, AssetRow::Kind::Invalid);
}

}  // namespace
