// Reading a settings document into the record and writing it back.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/config.hpp"

namespace virodada::config {
namespace {

using bubble::avatar::PresentationMode;

// The defaults with a fixed recordings folder, as a document holding only
// `out_dir` reads.
Config base(fs::path out_dir = "/rec") {
    Config c;
    c.out_dir = std::move(out_dir);
    return c;
}

Config parse_ok(const std::string& text) {
    // A failed parse is recorded without stopping the test, and a plain Config is returned.
    // Callers can go on to compare it without touching a missing value.
    auto r = Config::parse(text);
    EXPECT_TRUE(r.has_value()) << text << "\n-> " << (r ? "" : r.error().to_string());
    return r ? *r : Config{};
}

TEST(ConfigRead, OutDirOnlyGivesEveryDefault) {
    Config c = parse_ok("out_dir = \"/rec\"\n");
    EXPECT_EQ(c, base());
    // The comparison above cannot notice a changed default, because base() takes its values from
    // the same record. Spelling the defaults out here pins them down.
    EXPECT_TRUE(c.mic);
    EXPECT_TRUE(c.autostart);
    EXPECT_TRUE(c.menu_bar);
    EXPECT_FALSE(c.system_audio || c.bubble || c.camera_only || c.transcript || c.saw_setup);
    EXPECT_FALSE(c.features.persona || c.features.live_avatar);
    EXPECT_EQ(c.frame, frame::Frame::Native);
    EXPECT_EQ(c.capture_resolution, frame::CaptureResolution::Auto);
    EXPECT_EQ(c.crop, (frame::Crop{0.5, 0.5, 1.0}));
    EXPECT_EQ(c.audio_effects, (effects::AudioEffects{true, true, true, true}));
    // Background blur, the last member, is the one camera effect that is off by default.
    EXPECT_EQ(c.camera_effects, (effects::CameraEffects{true, true, true, false}));
    EXPECT_EQ(c.presentation, PresentationMode::Camera);
    EXPECT_TRUE(c.machines.empty());
    EXPECT_FALSE(c.mic_id || c.camera_id || c.camera_name || c.last_display || c.bubble_x || c.last_file || c.transcriber_path);
    EXPECT_EQ(c.shortcuts, hotkeys::Shortcuts::defaults());
    EXPECT_EQ(c.stream, stream::settings::StreamSettings::defaults());
}

struct Accepted {
    const char* what;
    // Since out_dir comes first, the body may open a table. The other way round, out_dir would
    // become a key of that table.
    std::string body;                     // after the out_dir line
    std::function<void(Config&)> expect;  // changes base() into the expected record
};

TEST(ConfigRead, AcceptedForms) {
    using stream::settings::PausePolicy;
    using stream::settings::Platform;
    // A table may also be written as an array that fills its members in order. Missing ones keep
    // their defaults and extra ones are skipped: crop = [0.2, 0.3] keeps scale at 1.0, and the 9
    // in [0.2, 0.3, 0.4, 9] is ignored.
    const Accepted cases[] = {
        {"an integer for a float", "bubble_x = 100\n", [](Config& c) { c.bubble_x = 100.0f; }},
        {"empty text is a value", "mic_id = \"\"\n", [](Config& c) { c.mic_id = ""; }},
        {"unknown keys skipped", "colour = \"red\"\n[features]\npersona = true\nshiny = 3\n[extra]\na = 1\n",
         [](Config& c) { c.features.persona = true; }},
        {"member defaults key by key", "[camera_effects]\ndetail = false\n",
         [](Config& c) {
             // Only the third member comes from the document. A table that is present does not
             // reset its other members: the first two stay true and blur stays false.
             c.camera_effects = {true, true, false, false};
         }},
        {"inline table", "audio_effects = { loudness = false }\n", [](Config& c) { c.audio_effects.loudness = false; }},
        {"positional features", "features = [true]\n", [](Config& c) { c.features.persona = true; }},
        {"positional audio effects", "audio_effects = [false, true, false]\n",
         [](Config& c) {
             // Three values for four members: loudness, the last one, is not given and keeps its
             // default of true.
             c.audio_effects = {false, true, false, true};
         }},
        {"crop with only a whole scale", "crop = { scale = 1 }\n", [](Config&) {}},
        {"crop with a fourth key", "[crop]\ncenter_x = 0.25\ncenter_y = 0.75\nscale = 0.5\nzoom = 2\n",
         [](Config& c) {
             // The three known keys are read as usual, and the unknown zoom is skipped, just like
             // an unknown key at the top level.
             c.crop = {0.25, 0.75, 0.5};
         }},
        {"positional crop", "crop = [0.2, 0.3]\n",
         [](Config& c) {
             c.crop = {0.2, 0.3, 1.0};
         }},
        {"positional crop, extra ignored", "crop = [0.2, 0.3, 0.4, 9]\n",
         [](Config& c) {
             c.crop = {0.2, 0.3, 0.4};
         }},
        {"frame names", "frame = \"portrait\"\ncapture_resolution = \"ultra_hd\"\n",
         [](Config& c) {
             c.frame = frame::Frame::Portrait;
             c.capture_resolution = frame::CaptureResolution::UltraHd;
         }},
        {"presentation name", "presentation = \"avatar\"\n",
         [](Config& c) { c.presentation = PresentationMode::Avatar; }},
        {"presentation one-key table", "presentation = { avatar = {} }\n",
         [](Config& c) { c.presentation = PresentationMode::Avatar; }},
        {"invalid chord text kept", "[shortcuts]\nrecord = \"nonsense\"\n",
         [](Config& c) { c.shortcuts.record = "nonsense"; }},
        {"positional shortcuts", "shortcuts = [\"a\", \"b\"]\n",
         [](Config& c) {
             // Shortcuts are stored as plain text without being checked as chords, so "a" and "b"
             // are accepted. The other three keep their defaults.
             c.shortcuts.record = "a";
             c.shortcuts.stop = "b";
         }},
        {"positional naming, extra ignored", "naming = [true, true, 5]\n",
         [](Config& c) {
             c.naming = {true, true};
         }},
        {"naming inline", "naming = { ollama = true }\n", [](Config& c) { c.naming.ollama = true; }},
        {"empty stream table", "[stream]\n", [](Config&) {}},
        {"twitch without a URL keeps YouTube's", "[stream]\nplatform = \"twitch\"\n",
         [](Config& c) { c.stream.platform = Platform::Twitch; }},
        {"stream keys in any order", "[stream]\non_pause = \"end\"\nbitrate_kbps = 100000\nenabled = true\n",
         [](Config& c) {
             // The keys are given in another order than the record writes them. Members are found
             // by name, so only the array form depends on order.
             c.stream.on_pause = PausePolicy::End;
             c.stream.bitrate_kbps = 100000;
             c.stream.enabled = true;
         }},
        {"stream enum one-key tables", "stream = { platform = { kick = {} }, on_pause = { end = [] } }\n",
         [](Config& c) {
             // These enums may be a table with one key, the variant's name, holding an empty table
             // or an empty array. Choosing a platform leaves the ingest URL at its default.
             c.stream.platform = Platform::Kick;
             c.stream.on_pause = PausePolicy::End;
         }},
        {"positional stream", "stream = [true, \"custom\", \"rtmp://h/app\", 6000, 720, \"end\", 7]\n",
         [](Config& c) { c.stream = {true, Platform::Custom, "rtmp://h/app", 6000, 720, PausePolicy::End}; }},
        {"u32 limits", "[stream]\nbitrate_kbps = 0\nmax_height = 4294967295\n",
         [](Config& c) {
             // Both ends of the unsigned 32-bit range are kept as they are: zero is not replaced
             // by a default, and 4294967295 is the largest value that fits. One more is refused in
             // the next test.
             c.stream.bitrate_kbps = 0;
             c.stream.max_height = 4294967295u;
         }},
        {"machines as array of tables",
         "[[machines]]\nname = \"a\"\nssh = \"u@a\"\n[[machines]]\nname = \"b\"\nssh = \"\"\npaired = \"ab\"\nx = 1\n",
         [](Config& c) {
             // The members are name, ssh, remote binary and paired. An empty ssh is accepted
             // because the key is there; leaving the key out is an error. The unknown x is
             // skipped.
             c.machines = {{"a", "u@a", {}, {}}, {"b", "", {}, "ab"}};
         }},
        {"positional machine", "machines = [[\"n\", \"u@h\", \"/opt/v\"]]\n",
         [](Config& c) {
             // The fourth member, paired, is not in the array and stays unset.
             c.machines = {{"n", "u@h", "/opt/v", {}}};
         }},
        {"empty machine list", "machines = []\n", [](Config&) {}},
        {"escapes and unicode", "last_display = \"\\\"Ünï\\\"\\t\\u0001\"\n",
         [](Config& c) { c.last_display = "\"Ünï\"\t\x01"; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Starting from the defaults and comparing whole records means that a case also fails when
        // reading it changes a field it does not mention.
        Config expected = base();
        tc.expect(expected);
        EXPECT_EQ(parse_ok("out_dir = \"/rec\"\n" + tc.body), expected);
    }
}

struct Rejected {
    const char* what;
    // A whole document this time, since some cases are about a missing out_dir.
    std::string text;
    std::string error;  // the whole error text
};

TEST(ConfigRead, RejectedDocuments) {
    const std::string o = "out_dir = \"/rec\"\n";
    const Rejected cases[] = {
        {"empty document", "", "missing field `out_dir`"},
        {"no out_dir", "mic = true\n", "missing field `out_dir`"},
        {"malformed", "out_dir = \"/rec\n", "TOML parse error at line 1, column"},
        {"key given twice", o + "mic = true\nmic = false\n",
         "TOML parse error at line 3, column 7: Error while parsing key-value pair: cannot redefine existing boolean "
         "'mic'"},
        {"mic as a string", o + "mic = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `mic` at line 2, column 7"},
        {"out_dir as a number", "out_dir = 5\n",
         "invalid type: integer `5`, expected a path string for key `out_dir` at line 1, column 11"},
        {"a date for a boolean", o + "mic = 1979-05-27\n", "invalid type: a date, expected a boolean for key `mic`"},
        {"text as a number", o + "mic_id = 3\n", "invalid type: integer `3`, expected a string for key `mic_id`"},
        {"float as a string", o + "bubble_x = \"1\"\n",
         "invalid type: string \"1\", expected a number for key `bubble_x` at line 2, column 12"},
        {"path as a boolean", o + "last_file = true\n",
         "invalid type: boolean `true`, expected a path string for key `last_file` at line 2, column 13"},
        {"unknown presentation", o + "presentation = \"video\"\n",
         "unknown variant `video`, expected one of `camera`, `avatar` for key `presentation` at line 2, column 16"},
        {"presentation table with data", o + "presentation = { avatar = 1 }\n",
         "invalid type: integer `1`, expected an empty table for key `presentation.avatar` at line 2, column 27"},
        {"presentation table of two", o + "presentation = { avatar = {}, camera = {} }\n",
         "wrong number of keys: expected 1, found 2 for key `presentation`"},
        {"frame with a capital", o + "frame = \"Landscape\"\n",
         "unknown variant `Landscape`, expected one of `native`, `landscape`, `portrait` for key `frame` at line 2, "
         "column 9"},
        {"frame as a table", o + "frame = { landscape = {} }\n",
         "invalid type: a table, expected one of `native`, `landscape`, `portrait` for key `frame`"},
        {"capture resolution", o + "capture_resolution = \"4k\"\n",
         "unknown variant `4k`, expected one of `auto`, `full_hd`, `ultra_hd` for key `capture_resolution`"},
        {"crop as a string", o + "crop = \"big\"\n",
         "invalid type: string \"big\", expected struct Crop for key `crop`"},
        {"crop member as a string", o + "[crop]\nscale = \"x\"\n",
         "invalid type: string \"x\", expected a number for key `crop.scale` at line 3, column 9"},
        {"features member wrong", o + "features = [1]\n",
         "invalid type: integer `1`, expected a boolean for key `features.persona` at line 2, column 13"},
        {"machine without ssh", o + "[[machines]]\nname = \"a\"\n",
         "missing field `ssh` for key `machines[0]` at line 2"},
        {"second machine without name", o + "[[machines]]\nname = \"a\"\nssh = \"b\"\n[[machines]]\nssh = \"c\"\n",
         "missing field `name` for key `machines[1]` at line 5"},
        {"positional machine short", o + "machines = [[\"a\"]]\n", "missing field `ssh` for key `machines[0]`"},
        {"machines as a table", o + "[machines]\nname = \"a\"\n",
         "invalid type: a table, expected an array of tables for key `machines` at line 2, column 1"},
        {"machine name as a number", o + "[[machines]]\nname = 1\nssh = \"x\"\n",
         "invalid type: integer `1`, expected a string for key `machines[0].name` at line 3, column 8"},
        {"shortcuts as a number", o + "shortcuts = 5\n", "invalid type: integer `5`, expected struct Shortcuts"},
        {"shortcut as a number", o + "[shortcuts]\nstop = 1\n",
         "invalid type: integer `1`, expected a string for key `shortcuts.stop` at line 3, column 8"},
        {"naming as a string", o + "naming = \"on\"\n",
         "invalid type: string \"on\", expected struct Settings for key `naming` at line 2, column 10"},
        {"naming member", o + "[naming]\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `naming.enabled` at line 3, column 11"},
        {"stream as a number", o + "stream = 3\n",
         "invalid type: integer `3`, expected struct StreamSettings for key `stream` at line 2, column 10"},
        {"platform with a capital", o + "[stream]\nplatform = \"YouTube\"\n",
         "unknown variant `YouTube`, expected one of `youtube`, `twitch`, `kick`, `custom` for key `stream.platform`"},
        {"pause with a capital", o + "[stream]\non_pause = \"Hold\"\n",
         "unknown variant `Hold`, expected one of `hold`, `end` for key `stream.on_pause`"},
        {"negative bitrate", o + "[stream]\nbitrate_kbps = -1\n",
         "invalid value: integer `-1`, expected an unsigned 32-bit integer for key `stream.bitrate_kbps` at line 3, "
         "column 16"},
        {"height above u32", o + "[stream]\nmax_height = 4294967296\n", "invalid value: integer `4294967296`"},
        {"fractional height", o + "[stream]\nmax_height = 1080.5\n",
         "invalid type: floating point `1080.5`, expected an unsigned 32-bit integer for key `stream.max_height`"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto r = Config::parse(tc.text);
        ASSERT_FALSE(r.has_value()) << tc.text;
        // Only the start is compared, so an entry may leave out the position or the parser's own
        // wording. The full text is printed when the check fails.
        EXPECT_TRUE(r.error().to_string().starts_with(tc.error)) << r.error().to_string();
    }
}

// A record with every optional field set and every table changed.
Config full_record() {
    // The values here and kFullText describe the same record and have to be changed together.
    Config c = base("/home/ann/Videos/Recordings");
    c.features = {true, true};
    c.mic = false;
    c.mic_id = "alsa_input.usb";
    c.system_audio = true;
    c.bubble = true;
    c.camera_only = true;
    c.camera_id = "v4l2:usb-cam";
    // The two characters are written to the file as they are, not as escapes.
    c.camera_name = "Desk Cam \u5f55\u50cf";
    c.last_display = "1";
    // 0.3 has no exact float form. The file holds the nearest float with all the digits it has as
    // a double, which is why the expected text shows 0.30000001192092896.
    c.bubble_x = 0.3f;
    c.bubble_y = -12.5f;
    c.hud_x = 100.0f;
    c.hud_y = 1e20f;
    // The quotes inside the path have to come out escaped in the written text.
    c.last_file = "/home/ann/Videos/Recordings/Take \"1\"/video.mp4";
    c.frame = frame::Frame::Landscape;
    c.capture_resolution = frame::CaptureResolution::FullHd;
    c.crop = {0.25, 0.75, 0.5};
    c.audio_effects = {false, true, false, true};
    c.camera_effects = {false, false, true, true};
    c.presentation = PresentationMode::Avatar;
    c.avatar_asset_id = "fox";
    c.calibration_id = "cal-1";
    c.transcript = true;
    c.naming = {true, false};
    c.transcriber_path = "/opt/virodada/bin/virodada-transcriber";
    c.autostart = false;
    c.saw_setup = true;
    c.menu_bar = false;
    c.shortcuts.pause = "alt+p";
    // Together the two machines show each optional member both set and unset. An unset member gets
    // no line, while the empty ssh of the second is written as an empty string, because reading
    // requires that key.
    c.machines = {{"studio", "ann@studio", "/usr/local/bin/virodada", std::nullopt},
                  {"laptop", "", std::nullopt, "0a1b"}};
    // The URL is set by hand because choosing a platform does not change it. As the expected text
    // spells the address out, it also pins the value of the constant.
    c.stream = {true, stream::settings::Platform::Twitch, std::string(stream::settings::kTwitchIngestUrl), 6000,
                720,  stream::settings::PausePolicy::End};
    return c;
}

// Keys of the top level come before the first table header, since in TOML a key after a header
// belongs to that table. Optional values that are unset have no line, and an empty machine list
// leaves no trace. The text starts right after the opening parenthesis, so there is no blank first
// line.
const char* kDefaultText = R"(out_dir = "/home/ann/Videos/Recordings"
mic = true
system_audio = false
bubble = false
camera_only = false
frame = "native"
capture_resolution = "auto"
presentation = "camera"
transcript = false
autostart = true
saw_setup = false
menu_bar = true

[features]
persona = false
live_avatar = false

[crop]
center_x = 0.5
center_y = 0.5
scale = 1.0

[audio_effects]
noise_reduction = true
voice_isolation = true
auto_level = true
loudness = true

[camera_effects]
auto_frame = true
auto_light = true
detail = true
background_blur = false

[naming]
enabled = false
ollama = false

[shortcuts]
record = "ctrl+shift+r"
stop = "ctrl+shift+s"
pause = "ctrl+shift+p"
display_prev = "super+shift+bracketleft"
display_next = "super+shift+bracketright"

[stream]
enabled = false
platform = "youtube"
ingest_url = "rtmps://a.rtmps.youtube.com/live2"
bitrate_kbps = 4500
max_height = 1080
on_pause = "hold"
)";

// The optional values appear at their place among the plain keys, not at the end, and the machines
// come between the shortcuts and the stream. A float with a whole value keeps its ".0", so that it
// stays a float in TOML.
const char* kFullText = R"(out_dir = "/home/ann/Videos/Recordings"
mic = false
mic_id = "alsa_input.usb"
system_audio = true
bubble = true
camera_only = true
camera_id = "v4l2:usb-cam"
camera_name = "Desk Cam 录像"
last_display = "1"
bubble_x = 0.30000001192092896
bubble_y = -12.5
hud_x = 100.0
hud_y = 1.0000000200408773e+20
last_file = "/home/ann/Videos/Recordings/Take \"1\"/video.mp4"
frame = "landscape"
capture_resolution = "full_hd"
presentation = "avatar"
avatar_asset_id = "fox"
calibration_id = "cal-1"
transcript = true
transcriber_path = "/opt/virodada/bin/virodada-transcriber"
autostart = false
saw_setup = true
menu_bar = false

[features]
persona = true
live_avatar = true

[crop]
center_x = 0.25
center_y = 0.75
scale = 0.5

[audio_effects]
noise_reduction = false
voice_isolation = true
auto_level = false
loudness = true

[camera_effects]
auto_frame = false
auto_light = false
detail = true
background_blur = true

[naming]
enabled = true
ollama = false

[shortcuts]
record = "ctrl+shift+r"
stop = "ctrl+shift+s"
pause = "alt+p"
display_prev = "super+shift+bracketleft"
display_next = "super+shift+bracketright"

[[machines]]
name = "studio"
ssh = "ann@studio"
remote_bin = "/usr/local/bin/virodada"

[[machines]]
name = "laptop"
ssh = ""
paired = "0a1b"

[stream]
enabled = true
platform = "twitch"
ingest_url = "rtmp://live.twitch.tv/app"
bitrate_kbps = 6000
max_height = 720
on_pause = "end"
)";

TEST(ConfigWrite, WholeTextsInRecordOrder) {
    struct Case {
        const char* what;
        Config record;
        const char* text;
    };
    // The two extremes: no optional value set, and all of them set. A field added to the record
    // and written to the file changes both texts.
    const Case cases[] = {
        {"default record", base("/home/ann/Videos/Recordings"), kDefaultText},
        {"full record", full_record(), kFullText},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto text = tc.record.to_toml();
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        // Compared byte for byte, so the order of keys, the blank lines between tables and the
        // final newline are all part of the format.
        EXPECT_EQ(*text, tc.text);
        // What is written reads back as the same record.
        EXPECT_EQ(parse_ok(*text), tc.record);
    }
}

TEST(ConfigWrite, FloatsAreWidenedAndReadBackExactly) {
    struct Case {
        float value;
        const char* line;
    };
    // A float is widened to a double and written with enough digits to give that double back, so
    // narrowing it on reading returns the same float. For instance, 1e-8f is really
    // 9.99999993922529e-09. Negative zero keeps its sign, and infinity is written as inf.
    const Case cases[] = {
        {0.3f, "bubble_x = 0.30000001192092896\n"},
        {100.0f, "bubble_x = 100.0\n"},
        {-0.0f, "bubble_x = -0.0\n"},
        {1e-8f, "bubble_x = 9.99999993922529e-09\n"},
        {std::numeric_limits<float>::max(), "bubble_x = 3.4028234663852886e+38\n"},
        {std::numeric_limits<float>::infinity(), "bubble_x = inf\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        Config c = base();
        c.bubble_x = tc.value;
        std::string text = c.to_toml().value();
        // Each expected line ends with a newline, so extra digits after the number would make the
        // search fail.
        EXPECT_NE(text.find(tc.line), std::string::npos) << text;
        Config back = parse_ok(text);
        ASSERT_TRUE(back.bubble_x.has_value());
        // Compares the bits because == treats -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<uint32_t>(*back.bubble_x), std::bit_cast<uint32_t>(tc.value));
    }
    // A value beyond the float range read from the file becomes an infinity.
    EXPECT_EQ(parse_ok("out_dir = \"/r\"\nhud_x = 1e300\n").hud_x, std::numeric_limits<float>::infinity());
    // As a double this is an ordinary finite number, but the largest float is about 3.4e38.
    // Narrowing turns it into an infinity with the sign kept.
    EXPECT_EQ(parse_ok("out_dir = \"/r\"\nhud_x = -1e39\n").hud_x, -std::numeric_limits<float>::infinity());
}

TEST(ConfigWrite, TextThatIsNotUtf8CannotBeWritten) {
    // Covers paths, plain strings, list entries and nested tables, each with a different kind of
    // bad sequence. In the second, 0xc3 announces a two-byte character but "(" cannot continue it.
    // In the last, 0xf5 would start a character beyond the Unicode range.
    const std::function<void(Config&)> cases[] = {
        [](Config& c) { c.out_dir = "/rec/\xff"; },
        [](Config& c) { c.last_file = fs::path("/rec/\xc3(.mp4"); },
        [](Config& c) { c.mic_id = "\xed\xa0\x80"; },  // an encoded surrogate
        [](Config& c) {
            c.machines = {{"\xc0\xaf", "a@b", {}, {}}};
        },  // overlong
        [](Config& c) { c.stream.ingest_url = "rtmp://h/\xf5"; },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The cases have no names, so a failure is traced by its index in the list.
        SCOPED_TRACE(i);
        Config c = base();
        cases[i](c);
        auto r = c.to_toml();
        ASSERT_FALSE(r.has_value());
        // The wording speaks of a path for every text field, even for a microphone id or a machine
        // name.
        EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
    }
}

TEST(ConfigWrite, AwkwardTextRoundTrips) {
    // The quotes and the backslash at the end need escaping. Left alone, that backslash would
    // escape the closing quote of the value.
    Config c = base("/rec/with space/ünï/\"q\"\\");
    // The length is given because the text contains a zero byte: three letters, the zero and four
    // letters make 8. Without it the string would end after "nul".
    c.mic_id = std::string("nul\0byte", 8);
    // TOML does not allow line breaks and most other control characters to stand raw in a quoted
    // string, so they have to be written as escapes and turned back on reading.
    c.camera_id = "tab\tnew\nline\rcr\x01\x1f\x7f";
    c.last_display = "'single' and \"double\" and \\";
    // An empty shortcut differs from its default, so it must be written. If it were skipped like
    // an unset value, reading would bring the default chord back.
    c.shortcuts.record = "";
    Config back = parse_ok(c.to_toml().value());
    EXPECT_EQ(back, c);
}

TEST(ConfigWrite, UnknownKeysAndCommentsAreGone) {
    // Reading copies only known keys into the record, so the comment and both unknown keys are
    // already lost here, before anything is written.
    Config c = parse_ok("# my settings\nout_dir = \"/rec\"\ncolour = \"red\"\n[features]\nshiny = true\n");
    std::string text = c.to_toml().value();
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(text.find("shiny"), std::string::npos);
    // No value in this record contains a "#", so finding one could only mean that a comment was
    // written.
    EXPECT_EQ(text.find('#'), std::string::npos);
}

}  // namespace
}  // namespace virodada::config
