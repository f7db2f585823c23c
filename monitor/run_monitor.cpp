#include "run_monitor.hpp"

#include "images.hpp"
#include "tray.hpp"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

namespace monitor {

int run_monitor(int& argc, char** argv, const instance_check_t& another_instance_running,
                const control_factory_t& make_control) {
    QApplication app(argc, argv);

    if (another_instance_running()) {
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("Oremind Monitor"));
        box.setText(QStringLiteral("Oremind Monitor is already running!"));
        box.setWindowIcon(QIcon(images::logo));
        box.exec();
        return 1;
    }

    // The monitor has no window: closing the menu or a dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    const auto control = make_control();
    tray icon(*control);
    icon.show();
    return QApplication::exec();
}

} // namespace monitor
