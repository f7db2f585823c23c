// The whole program, offscreen, with a scripted instance check and control.
#include "fake_control.hpp"
#include "images.hpp"
#include "run_monitor.hpp"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using monitor::testing::fake_control;

// Forwards to a control the test keeps, so it can count after the program
// has dropped its own.
class borrowed_control : public monitor::service_control {
public:
    explicit borrowed_control(fake_control& fake)
        : fake_(fake) {}
    std::uint8_t query_service_state() override { return fake_.query_service_state(); }
    void start_service() override { fake_.start_service(); }
    void stop_service() override { fake_.stop_service(); }

private:
    fake_control& fake_;
};

class run_monitor_test : public ::testing::Test {
protected:
    int run(const monitor::instance_check_t& check, const std::function<void()>& then) {
        return monitor::run_monitor(argc_, argv_, check, [this, then] {
            ++controls_made_;
            // The program is about to run its loop: act from inside it.
            QTimer::singleShot(0, then);
            return std::make_unique<borrowed_control>(control_);
        });
    }

    int argc_ = 1;
    char arg0_[16] = "monitor_tests";
    char* argv_[2] = {arg0_, nullptr};
    fake_control control_;
    int controls_made_ = 0;
};

TEST_F(run_monitor_test, a_second_copy_shows_the_box_and_ends_with_1) {
    QString title, text;
    bool has_icon = false;
    int menus = 0;
    const auto another_runs = [&] {
        // Should the look below fail, the box still closes.
        QTimer::singleShot(20000, [] {
            if (auto* box = QApplication::activeModalWidget()) {
                box->close();
            }
        });
        // The box is modal: look at it from the loop it runs.
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget(); }, 5000));
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            has_icon = !box->windowIcon().isNull();
            for (auto* widget : QApplication::topLevelWidgets()) {
                menus += qobject_cast<QMenu*>(widget) != nullptr;
            }
            box->accept();
        });
        return true;
    };
    EXPECT_EQ(run(another_runs, [] {}), 1);
    EXPECT_EQ(title, "Oremind Monitor");
    EXPECT_EQ(text, "Oremind Monitor is already running!");
    EXPECT_TRUE(has_icon);
    // No icon, no menu, no service queries.
    EXPECT_EQ(menus, 0);
    EXPECT_EQ(controls_made_, 0);
    EXPECT_EQ(control_.queries, 0);
}

TEST_F(run_monitor_test, exit_ends_the_program_with_0) {
    const auto alone = [] { return false; };
    const auto choose_exit = [this] {
        // Should the steps below fail, the program still ends.
        QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
        ASSERT_TRUE(QTest::qWaitFor([this] { return control_.queries > 0; }, 5000));
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* menu = qobject_cast<QMenu*>(widget)) {
                const auto actions = menu->actions();
                ASSERT_FALSE(actions.isEmpty());
                ASSERT_EQ(actions.back()->text(), "Exit");
                actions.back()->trigger();
            }
        }
    };
    EXPECT_EQ(run(alone, choose_exit), 0);
    EXPECT_EQ(controls_made_, 1);
    EXPECT_GE(control_.queries, 1);
}

} // namespace
