// The tray's menu over a scripted service control, drawn offscreen.
#include "fake_control.hpp"
#include "images.hpp"
#include "tray.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <QUrl>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using monitor::service_control;
using monitor::testing::fake_control;

// Pixmaps hold premultiplied colours: compare in that form.
QImage argb(const QImage& image) {
    // Both the resource image and the icon's pixmap go through this conversion, so shows compares
    // pixels in a single layout.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The icon shows exactly the image of the resource.
::testing::AssertionResult shows(const QIcon& icon, const char* resource) {
    const QImage expected = argb(QImage(QString::fromUtf8(resource)));
    if (expected.isNull()) {
        return ::testing::AssertionFailure() << resource << " does not load";
    }
    // The pixmap is requested at the resource's own size, so an icon holding that image comes back
    // unscaled. A null icon fails before any pixel comparison.
    if (icon.isNull() || argb(icon.pixmap(expected.size()).toImage()) != expected) {
        return ::testing::AssertionFailure() << "the icon is not " << resource;
    }
    return ::testing::AssertionSuccess();
}

// Every listed resource must load, be square with the side given, and carry an alpha channel.
TEST(images, load_from_the_resources_at_their_sizes) {
    const std::vector<std::pair<QString, int>> images{
        {":/images/status-green.png", 48},  {":/images/status-yellow.png", 48},
        {":/images/status-red.png", 48},    {":/images/action-start.png", 48},
        {":/images/action-stop.png", 48},   {":/images/config-gear.png", 48},
        {":/images/config-folder.png", 48}, {":/images/brivane-logo.png", 380},
    };
    for (const auto& [path, size] : images) {
        SCOPED_TRACE(path.toStdString());
        const QImage image(path);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(size, size));
        EXPECT_TRUE(image.hasAlphaChannel());
    }
}

// Records the URLs the desktop would open.
class url_recorder : public QObject {
    Q_OBJECT

public slots:
    // The slot's name is the member string passed to setUrlHandler, so QDesktopServices calls it
    // instead of opening a browser.
    void open(const QUrl& url) { urls.push_back(url); }

public:
    std::vector<QUrl> urls;
};

// What one entry shows; `enabled` only when shown, as Qt reports every hidden
// entry as disabled.
struct entry_t {
    bool visible;
    std::optional<bool> enabled;
    bool operator==(const entry_t&) const = default;
};

// googletest finds PrintTo by argument-dependent lookup and uses it to print failing entries. It
// reads enabled only when the entry is visible, which entry() guarantees by filling it in that
// case.
void PrintTo(const entry_t& e, std::ostream* out) {
    *out << (!e.visible ? "hidden" : (*e.enabled ? "shown, enabled" : "shown, disabled"));
}

// A hidden action gives {false, nullopt} whatever isEnabled reports. A shown one gives {true, its
// enabled flag}.
entry_t entry(const QAction* action) {
    if (!action->isVisible()) {
        return {false, std::nullopt};
    }
    return {true, action->isEnabled()};
}

class tray_test : public ::testing::Test {
protected:
    // Each test gets its own application and a tray over the same fake control. TearDown drops the
    // tray before the application that its widgets need.
    void SetUp() override {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        tray_ = std::make_unique<monitor::tray>(control_);
    }

    void TearDown() override {
        tray_.reset();
        app_.reset();
    }

    // refresh sets the code and then calls the timer slot directly, so no timer tick is awaited.
    // Each call makes exactly one query.
    void refresh(std::uint8_t code) {
        control_.code = code;
        tray_->on_refresh_timer();
    }

    int argc_ = 1;
    char arg0_[16] = "monitor_tests";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<QApplication> app_;
    fake_control control_;
    std::unique_ptr<monitor::tray> tray_;
};

TEST_F(tray_test, menu_holds_the_title_and_the_entries_in_order) {
    const auto actions = tray_->menu().actions();
    // The ten actions are the title, separator, status, separator, start, stop, separator,
    // configuration, separator and exit, which matches the separator indices 1, 3, 6 and 8.
    ASSERT_EQ(actions.size(), 10);

    auto* title = qobject_cast<QWidgetAction*>(actions[0]);
    ASSERT_NE(title, nullptr);
    // The title is disabled so that it cannot be chosen. The style sheet keeps the disabled label
    // black rather than greyed.
    EXPECT_FALSE(title->isEnabled());
    auto* label = qobject_cast<QLabel*>(title->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "<b>Oremind Monitor</b>");
    EXPECT_EQ(label->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    EXPECT_TRUE(label->styleSheet().contains("QLabel:disabled { color: black; }"));

    for (const int separator : {1, 3, 6, 8}) {
        EXPECT_TRUE(actions[separator]->isSeparator()) << separator;
    }
    const auto& entries = tray_->entries();
    EXPECT_EQ(actions[2], entries.status);
    EXPECT_TRUE(entries.status->text().isEmpty());
    EXPECT_EQ(actions[4], entries.start);
    EXPECT_EQ(entries.start->text(), "Service Start");
    EXPECT_TRUE(shows(entries.start->icon(), monitor::images::action_start));
    EXPECT_EQ(actions[5], entries.stop);
    EXPECT_EQ(entries.stop->text(), "Service Stop");
    EXPECT_TRUE(shows(entries.stop->icon(), monitor::images::action_stop));
    EXPECT_EQ(actions[7], entries.configuration);
    EXPECT_EQ(entries.configuration->text(), "Configuration");
    EXPECT_TRUE(shows(entries.configuration->icon(), monitor::images::config_gear));
    EXPECT_EQ(actions[9]->text(), "Exit");

    // Start and stop wait for the first refresh to say which one applies.
    EXPECT_FALSE(entries.start->isVisible());
    EXPECT_FALSE(entries.stop->isVisible());
    EXPECT_TRUE(entries.configuration->isVisible());

    // The render test expects the same minimum width in every picture it saves.
    EXPECT_EQ(tray_->menu().minimumWidth(), 165);
    EXPECT_EQ(tray_->icon().toolTip(), "Oremind Monitor");
    EXPECT_TRUE(shows(tray_->icon().icon(), monitor::images::logo));
    EXPECT_EQ(tray_->icon().contextMenu(), &tray_->menu());
}

struct state_case_t {
    std::vector<std::uint8_t> codes;
    const char* text;
    const char* icon;
    bool start_visible;
    std::optional<bool> start_enabled;
    bool stop_visible;
    std::optional<bool> stop_enabled;
    bool configuration_visible;
    std::optional<bool> configuration_enabled;
};

// Each case applies its codes in order to a fresh tray. For {stopped, start_pending}: stopped
// shows Start enabled and hides Stop, then start_pending keeps Start shown but disables it. A
// fresh start_pending hides both. Configuration is enabled only while running, and hidden only
// under not_found.
TEST_F(tray_test, each_state_and_change_of_state_sets_the_entries) {
    using enum service_control::state;
    const auto green = monitor::images::status_green;
    const auto yellow = monitor::images::status_yellow;
    const auto red = monitor::images::status_red;
    const std::vector<state_case_t> cases{
        // One refresh on a fresh menu.
        {{running}, "Service Running", green, false, {}, true, true, true, true},
        {{start_pending}, "Service Start Pending", yellow, false, {}, false, {}, true, false},
        {{stop_pending}, "Service Stop Pending", yellow, false, {}, false, {}, true, false},
        {{stopped}, "Service Stopped", red, true, true, false, {}, true, false},
        {{not_found}, "Service Not Found", yellow, false, {}, false, {}, false, {}},
        // A pending state keeps what the state before showed, disabled.
        {{stopped, start_pending},
         "Service Start Pending",
         yellow,
         true,
         false,
         false,
         {},
         true,
         false},
        {{start_pending, running}, "Service Running", green, false, {}, true, true, true, true},
        {{running, stop_pending},
         "Service Stop Pending",
         yellow,
         false,
         {},
         true,
         false,
         true,
         false},
        {{stop_pending, stopped}, "Service Stopped", red, true, true, false, {}, true, false},
        {{running, start_pending},
         "Service Start Pending",
         yellow,
         false,
         {},
         true,
         true,
         true,
         false},
        {{not_found, start_pending},
         "Service Start Pending",
         yellow,
         false,
         {},
         false,
         {},
         true,
         false},
        {{stopped, not_found}, "Service Not Found", yellow, false, {}, false, {}, false, {}},
        {{not_found, running}, "Service Running", green, false, {}, true, true, true, true},
    };
    for (const auto& c : cases) {
        std::string trace = "codes";
        for (const auto code : c.codes) {
            trace += " " + std::to_string(code);
        }
        SCOPED_TRACE(trace);
        // A new tray per case stops entries left by the previous case from passing for the state
        // that the next one keeps.
        tray_ = std::make_unique<monitor::tray>(control_);
        for (const auto code : c.codes) {
            refresh(code);
        }
        const auto& entries = tray_->entries();
        EXPECT_EQ(entries.status->text(), c.text);
        EXPECT_TRUE(shows(entries.status->icon(), c.icon));
        EXPECT_EQ(entry(entries.start), (entry_t{c.start_visible, c.start_enabled}));
        EXPECT_EQ(entry(entries.stop), (entry_t{c.stop_visible, c.stop_enabled}));
        EXPECT_EQ(entry(entries.configuration),
                  (entry_t{c.configuration_visible, c.configuration_enabled}));
    }
}

TEST_F(tray_test, refreshes_once_the_loop_runs_then_every_second) {
    // show does not query straight away. The first query runs once events are processed, and a
    // repeating 1000 ms timer takes over from then.
    tray_->show();
    EXPECT_EQ(control_.queries, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(control_.queries, 1);
    EXPECT_EQ(tray_->entries().status->text(), "Service Stopped");
    EXPECT_TRUE(tray_->timer().isActive());
    EXPECT_FALSE(tray_->timer().isSingleShot());
    EXPECT_EQ(tray_->timer().interval(), 1000);
    // The refresh goes on, and reads the state anew each time.
    control_.code = service_control::running;
    // Up to five seconds are allowed for the timer's next tick to make the second query and show
    // the new state.
    EXPECT_TRUE(QTest::qWaitFor([this] { return control_.queries >= 2; }, 5000));
    EXPECT_EQ(tray_->entries().status->text(), "Service Running");
}

TEST_F(tray_test, start_and_stop_ask_the_control_and_wait_for_the_next_refresh) {
    refresh(service_control::stopped);
    // Triggering start only calls the control. The query count stays at the one made by refresh,
    // and the status stays unchanged until the next refresh.
    tray_->entries().start->trigger();
    EXPECT_EQ(control_.starts, 1);
    EXPECT_EQ(control_.stops, 0);
    EXPECT_EQ(tray_->entries().status->text(), "Service Stopped");
    EXPECT_EQ(control_.queries, 1);

    refresh(service_control::running);
    tray_->entries().stop->trigger();
    EXPECT_EQ(control_.starts, 1);
    EXPECT_EQ(control_.stops, 1);
    EXPECT_EQ(tray_->entries().status->text(), "Service Running");
}

TEST_F(tray_test, only_a_plain_click_opens_the_menu) {
    const std::vector<std::pair<QSystemTrayIcon::ActivationReason, bool>> cases{
        {QSystemTrayIcon::Trigger, true},
        {QSystemTrayIcon::Context, false},
        {QSystemTrayIcon::DoubleClick, false},
        {QSystemTrayIcon::MiddleClick, false},
    };
    // Only Trigger shows the menu. The menu is hidden after each case, so every case starts from a
    // hidden menu.
    for (const auto& [reason, opens] : cases) {
        SCOPED_TRACE(static_cast<int>(reason));
        tray_->on_tray_activated(reason);
        EXPECT_EQ(tray_->menu().isVisible(), opens);
        tray_->menu().hide();
    }
}

TEST_F(tray_test, configuration_opens_the_local_web_page) {
    url_recorder recorder;
    // The recorder takes http URLs for the rest of the test. The handler is removed again before
    // the checks, so no later test inherits it.
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    refresh(service_control::running);
    tray_->entries().configuration->trigger();
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(recorder.urls.size(), 1u);
    EXPECT_EQ(recorder.urls[0].toString(), "http://localhost:8080/");
}

TEST_F(tray_test, exit_ends_the_event_loop) {
    // The zero-delay timer fires the exit action inside exec, and exec then returns 0.
    QTimer::singleShot(0, tray_->exit(), &QAction::trigger);
    EXPECT_EQ(QApplication::exec(), 0);
}

// One picture of the open menu per state, for a person to look at.
TEST_F(tray_test, menu_renders_in_every_state) {
    // The environment variable, when set, overrides the folder built in at compile time. The
    // pictures go into its monitor subfolder.
    const char* artifacts = std::getenv("OREMIND_ARTIFACTS");
    const QDir folder(QString::fromUtf8(artifacts ? artifacts : OREMIND_TEST_ARTIFACTS) +
                      "/monitor");
    ASSERT_TRUE(folder.mkpath("."));
    const std::vector<std::pair<std::uint8_t, const char*>> states{
        {service_control::not_found, "not-found"},
        {service_control::running, "running"},
        {service_control::start_pending, "start-pending"},
        {service_control::stop_pending, "stop-pending"},
        {service_control::stopped, "stopped"},
    };
    for (const auto& [code, name] : states) {
        SCOPED_TRACE(name);
        refresh(code);
        // Events are processed after popup so that the menu is laid out and painted before the
        // grab.
        tray_->menu().popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        const QImage picture = tray_->menu().grab().toImage();
        tray_->menu().hide();
        ASSERT_FALSE(picture.isNull());
        // Each picture is at least the menu's minimum width of 165.
        EXPECT_GE(picture.width(), 165);
        EXPECT_TRUE(picture.save(folder.filePath(QString("menu-%1.png").arg(name))));
    }
}

} // namespace

#include "tray_test.moc"
