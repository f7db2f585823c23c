#pragma once

#include "service_state.hpp"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidgetAction>

namespace monitor {

class service_control;

// The notification-area icon with its menu, kept in step with the service's
// state by a refresh once a second. Lives on the GUI thread; `control` must
// outlive it.
class tray : public QObject {
    Q_OBJECT

public:
    explicit tray(service_control& control, QObject* parent = nullptr);

    // Shows the icon and starts the refresh; the first refresh runs once the
    // event loop runs.
    void show();

    QSystemTrayIcon& icon() { return icon_; }
    QMenu& menu() { return menu_; }
    const menu_entries_t& entries() const { return entries_; }
    QWidgetAction* title() const { return title_; }
    QAction* exit() const { return exit_; }
    QTimer& timer() { return timer_; }

public slots:
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void on_service_start();
    void on_service_stop();
    void on_configuration();
    void on_refresh_timer();

private:
    void refresh_service_state();

    service_control& control_;
    // The menu outlives the icon that refers to it.
    QMenu menu_;
    QSystemTrayIcon icon_;
    QWidgetAction* title_ = nullptr;
    menu_entries_t entries_;
    QAction* exit_ = nullptr;
    QTimer timer_;
};

} // namespace monitor
