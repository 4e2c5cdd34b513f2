// The folder dialog through the desktop portal: the real xdg-desktop-portal
// frontend on a private session bus, with the tests' backend answering its
// file chooser as a desktop's backend does. Where the portal shows nothing
// (no portal, no file chooser in it, a backend that failed) a stand-in
// zenity answers instead.
#include "platform/folder_dialog/folder_dialog.hpp"
#include "platform/folder_dialog/portal_chooser.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "testing/desktop_portal.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace virodada;
using namespace std::chrono_literals;
using vd_test::DesktopPortal;

using Answer = std::optional<Result<std::optional<fs::path>>>;

// A busy machine starts the frontend's backend call slowly.
constexpr auto kAnswerLimit = 60s;

Answer wait_answer(platform::FolderDialog& dialog) {
    Answer answer;
    if (!vd_test::wait_until([&] { return (answer = dialog.poll()).has_value(); }, kAnswerLimit)) {
        ADD_FAILURE() << "the dialog never answered";
    }
    return answer;
}

// zenity (or another dialog program) as the last resort: it answers at once
// with the folder in "answer".
struct Zenity {
    vd_test::TempDir tmp;
    vd_test::ScopedEnv path{"PATH", tmp.path().string() + ":/usr/bin:/bin"};
    vd_test::ScopedEnv desktop;

    explicit Zenity(const std::string& answer, const std::string& program = "zenity",
                    const std::string& current_desktop = "openbox")
        : desktop("XDG_CURRENT_DESKTOP", current_desktop) {
        vd_test::write_file(tmp / program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\necho '" +
                                                answer + "'\n");
        fs::permissions(tmp / program, fs::perms::owner_all);
    }
    bool asked() const { return fs::exists(tmp / "args"); }
};

TEST(FolderDialogPortal, FileUrisAreLocalPaths) {
    struct Case {
        const char* uri;
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"file:///home/me/Videos", "/home/me/Videos"},
        {"file:///home/me/My%20Videos/%C3%A9t%C3%A9%20%25", "/home/me/My Videos/été %"},
        {"file://localhost/home/me/Videos", "/home/me/Videos"},
        {"file://other-host/home/me/Videos", std::nullopt},
        {"smb://nas/share", std::nullopt},
        {"/home/me/Videos", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::path_of_file_uri(c.uri), c.path) << c.uri;
}

// A connection of the test's own to the rig's bus, that never answers a
// call made to it and never calls anything itself once set up.
class Listener {
public:
    explicit Listener(const std::string& address) {
        GError* error = nullptr;
        c_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!c_) {
            failure_ = error ? error->message : "no connection";
            if (error) g_error_free(error);
            return;
        }
        g_dbus_connection_set_exit_on_close(c_, FALSE);
        g_dbus_connection_add_filter(c_, &Listener::filter, this, nullptr);
    }
    ~Listener() {
        if (!c_) return;
        g_dbus_connection_close_sync(c_, nullptr, nullptr);
        g_object_unref(c_);
    }

    // Sees every OpenFile on the bus, as a monitor does.
    bool monitor() {
        return call("BecomeMonitor",
                    g_variant_new_parsed("([%s], @u 0)", "type='method_call',member='OpenFile'"));
    }
    // Takes the portal's name: the bus hands it the calls made to a portal.
    bool own(const char* name) { return call("RequestName", g_variant_new("(su)", name, 4u /* do not queue */)); }

    const std::string& failure() const { return failure_; }
    // The OpenFile calls it saw or was sent: the parent window and options.
    std::vector<std::pair<std::string, std::string>> open_files() {
        std::lock_guard lock(mu_);
        return open_files_;
    }
    std::optional<std::string> current_folder(size_t i) {
        std::lock_guard lock(mu_);
        return i < folders_.size() ? folders_[i] : std::nullopt;
    }

private:
    bool call(const char* method, GVariant* args) {
        if (!c_) return false;
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  std::string_view(method) == "BecomeMonitor"
                                                      ? "org.freedesktop.DBus.Monitoring"
                                                      : "org.freedesktop.DBus",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                                  &error);
        if (!r) {
            failure_ = error ? error->message : "no answer";
            if (error) g_error_free(error);
            return false;
        }
        g_variant_unref(r);
        return true;
    }

    // Calls are noted and dropped unanswered; the answers to its own calls
    // go on.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
        auto* self = static_cast<Listener*>(data);
        GVariant* body = g_dbus_message_get_body(m);
        if (std::string_view(g_dbus_message_get_member(m) ? g_dbus_message_get_member(m) : "") == "OpenFile" &&
            body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ssa{sv})"))) {
            const gchar* parent = nullptr;
            const gchar* title = nullptr;
            GVariant* options = nullptr;
            g_variant_get(body, "(&s&s@a{sv})", &parent, &title, &options);
            std::optional<std::string> folder;
            if (const gchar* f = nullptr; g_variant_lookup(options, "current_folder", "^&ay", &f)) folder = f;
            gchar* printed = g_variant_print(options, TRUE);
            std::lock_guard lock(self->mu_);
            self->open_files_.emplace_back(parent, printed);
            self->folders_.push_back(folder);
            g_free(printed);
            g_variant_unref(options);
        }
        g_object_unref(m);
        return nullptr;
    }

    GDBusConnection* c_ = nullptr;
    std::string failure_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> open_files_;
    std::vector<std::optional<std::string>> folders_;
};

// The portal's answers, each the frontend passing on what the backend said.
TEST(FolderDialogPortal, AnswersAsTheDesktopsChooser) {
    vd_test::TempDir tmp;
    const fs::path chosen = tmp / "My Videos été";
    fs::create_directories(chosen);
    struct Case {
        const char* name;
        const char* chooser;
        std::vector<std::string> uris;
        std::optional<fs::path> folder;  // when it answers with a folder or a cancel
        bool zenity;                     // the portal showed nothing: zenity was asked
        const char* error;               // when it fails
    };
    const std::string uri = "file://" + tmp.path().string() + "/My%20Videos%20%C3%A9t%C3%A9";
    const Case cases[] = {
        {"a folder chosen", "choose", {uri}, chosen, false, nullptr},
        {"cancelled", "cancel", {}, std::nullopt, false, nullptr},
        {"ended some other way (2)", "other", {}, "/from/zenity", true, nullptr},
        {"the backend failed", "fail", {}, "/from/zenity", true, nullptr},
        {"a place elsewhere", "choose", {"sftp://host/home"}, std::nullopt, false,
         "the file chooser gave sftp://host/home, which is not a place on this computer"},
        {"nothing chosen", "choose", {}, std::nullopt, false, "the file chooser gave no folder"},
    };
    DesktopPortal desktop({.screencast = false, .file_chooser = true});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    Listener sent(desktop.bus_address());
    ASSERT_TRUE(sent.monitor()) << sent.failure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zenity zenity("/from/zenity");
        desktop.set_chooser(c.chooser, c.uris);
        const size_t asked_before = desktop.calls_of("OpenFile").size();
        auto dialog = platform::FolderDialog::open("Save recordings to", tmp.path(), 0x2a00004);
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer) << desktop.logs();
        if (c.error) {
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error().message(), c.error);
        } else {
            ASSERT_TRUE(*answer) << answer->error().to_string() << "\n" << desktop.logs();
            EXPECT_EQ(**answer, c.folder);
        }
        EXPECT_EQ(zenity.asked(), c.zenity);
        const auto calls = desktop.calls_of("OpenFile");
        ASSERT_EQ(calls.size(), asked_before + 1);
        EXPECT_EQ(calls.back()["title"], "Save recordings to");
        EXPECT_EQ(calls.back()["options"]["directory"], true);
        EXPECT_EQ(calls.back()["options"]["modal"], true);
        // Over the window it was asked from, by its X11 id in hexadecimal.
        EXPECT_EQ(calls.back()["parent_window"], "x11:2a00004");
        // The folder to start in is asked for; xdg-desktop-portal 1.16 takes
        // it for SaveFile only and passes none to the backend's OpenFile.
        ASSERT_TRUE(vd_test::wait_until([&] { return sent.open_files().size() == asked_before + 1; }, kAnswerLimit));
        EXPECT_EQ(sent.open_files().back().first, "x11:2a00004");
        EXPECT_EQ(sent.current_folder(asked_before), tmp.path().string()) << sent.open_files().back().second;
        EXPECT_FALSE(calls.back()["options"].contains("current_folder")) << "this frontend passes it on now";
    }
}

// A portal that never answers the call (one started on demand that waits on
// a backend which never answers) gives way to the desktop's own programs
// within the limit, and with none of them the answer says so.
TEST(FolderDialogPortal, APortalThatNeverAnswersGivesWayWithinTheLimit) {
    constexpr auto kLimit = 1500ms;
    DesktopPortal desktop({.frontend = false, .screencast = false});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    Listener silent(desktop.bus_address());
    ASSERT_TRUE(silent.own("org.freedesktop.portal.Desktop")) << silent.failure();
    for (const bool programs : {true, false}) {
        SCOPED_TRACE(programs ? "zenity there" : "no program");
        Zenity zenity("/from/zenity");
        vd_test::TempDir empty;
        std::optional<vd_test::ScopedEnv> bare;
        if (!programs) bare.emplace("PATH", empty.path().string());
        const auto began = std::chrono::steady_clock::now();
        auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt, std::nullopt, kLimit);
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        auto answer = wait_answer(*dialog);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(answer);
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, kLimit + 20s) << "the limit was not kept";
        if (programs) {
            ASSERT_TRUE(*answer) << answer->error().to_string();
            EXPECT_EQ(**answer, fs::path("/from/zenity"));
        } else {
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error().kind(), platform::kNoChooser);
            EXPECT_EQ(answer->error().message(),
                      "no folder dialog on this desktop (the desktop's folder chooser did not answer within 2 s; "
                      "zenity is not installed; kdialog is not installed)");
        }
    }
    EXPECT_EQ(silent.open_files().size(), 2u) << "the portal was asked each time";
}

// On KDE a folder with a place to start in is asked of kdialog first: the
// portal there would open where it likes. Without one the portal is asked.
TEST(FolderDialogPortal, OnKdeAFolderToStartInIsAskedOfKdialog) {
    vd_test::TempDir tmp;
    DesktopPortal desktop({.screencast = false, .file_chooser = true});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    desktop.set_chooser("choose", {"file:///from/portal"});
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "a folder to start in" : "none");
        Zenity kdialog("/from/kdialog", "kdialog", "KDE");
        const size_t asked_before = desktop.calls_of("OpenFile").size();
        auto dialog = platform::FolderDialog::open("Save recordings to",
                                                   start ? std::optional(tmp.path()) : std::nullopt, 0x2a00004);
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().to_string() : "") << "\n" << desktop.logs();
        EXPECT_EQ(**answer, fs::path(start ? "/from/kdialog" : "/from/portal"));
        EXPECT_EQ(kdialog.asked(), start);
        EXPECT_EQ(desktop.calls_of("OpenFile").size(), asked_before + (start ? 0 : 1));
        if (start) {
            EXPECT_EQ(vd_test::read_file(kdialog.tmp / "args"),
                      "--attach\n44040196\n--title\nSave recordings to\n--getexistingdirectory\n" + tmp.path().string() +
                          "\n");
        }
    }
}

// A file is asked for with the filter of its extensions.
TEST(FolderDialogPortal, FileChooserOffersTheFilter) {
    vd_test::TempDir tmp;
    vd_test::write_file(tmp / "model.gguf", "");
    DesktopPortal desktop({.screencast = false, .file_chooser = true});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    desktop.set_chooser("choose", {"file://" + (tmp / "model.gguf").string()});
    auto dialog = platform::FolderDialog::open_file("Choose a model", "GGUF model", {"gguf", "bin"});
    ASSERT_TRUE(dialog);
    auto answer = wait_answer(*dialog);
    ASSERT_TRUE(answer && *answer) << desktop.logs();
    EXPECT_EQ(**answer, tmp / "model.gguf");
    const auto calls = desktop.calls_of("OpenFile");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0]["options"].contains("directory"));
    EXPECT_EQ(calls[0]["options"]["filters"], nlohmann::json::parse(R"([["GGUF model", [[0, "*.gguf"], [0, "*.bin"]]]])"));
}

// Where the bus has no portal, or the portal no file chooser, zenity is
// asked at once.
TEST(FolderDialogPortal, WithoutAChooserTheDesktopsProgramAnswers) {
    struct Case {
        const char* name;
        DesktopPortal::Options options;
    };
    const Case cases[] = {
        {"no portal on the bus", {.frontend = false, .screencast = false}},
        {"a portal without a file chooser", {.screencast = true, .file_chooser = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopPortal desktop(c.options);
        ASSERT_TRUE(desktop.ok()) << desktop.failure();
        Zenity zenity("/from/zenity");
        auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
        ASSERT_TRUE(dialog) << dialog.error().to_string();
        auto answer = wait_answer(*dialog);
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().to_string() : "") << "\n" << desktop.logs();
        EXPECT_EQ(**answer, fs::path("/from/zenity"));
        EXPECT_TRUE(zenity.asked());
    }
}

// And with neither program either, the answer is the kind the settings
// window offers the typed folder for, naming what was missing.
TEST(FolderDialogPortal, WithNothingAtAllTheAnswerSaysSo) {
    DesktopPortal desktop({.frontend = false, .screencast = false});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    vd_test::TempDir empty;
    vd_test::ScopedEnv path("PATH", empty.path().string());
    auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
    ASSERT_TRUE(dialog) << "the portal's absence is learnt from the bus";
    auto answer = wait_answer(*dialog);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind(), platform::kNoChooser);
    const std::string& why = answer->error().message();
    EXPECT_TRUE(why.starts_with("no folder dialog on this desktop (the desktop portal has no file chooser: ")) << why;
    EXPECT_TRUE(why.ends_with("; zenity is not installed; kdialog is not installed)")) << why;
}

// Dropping an open dialog withdraws the portal's request, which closes the
// desktop's dialog.
TEST(FolderDialogPortal, DroppingItClosesTheDesktopsDialog) {
    DesktopPortal desktop({.screencast = false, .file_chooser = true});
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    desktop.set_chooser("hold");
    {
        auto dialog = platform::FolderDialog::open("Save recordings to", std::nullopt);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(vd_test::wait_until([&] { return !desktop.calls_of("OpenFile").empty(); }, kAnswerLimit))
            << desktop.logs();
        EXPECT_FALSE(dialog->poll());
    }
    EXPECT_TRUE(vd_test::wait_until([&] { return !desktop.calls_of("RequestClose").empty(); }, kAnswerLimit))
        << desktop.logs();
}

}  // namespace
