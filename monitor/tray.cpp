#include "tray.hpp"

#include "images.hpp"
#include "service_control.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QUrl>
#include <QWidgetAction>

#include <iostream>

namespace monitor {

namespace {

const QString program_title = QStringLiteral("Oremind Monitor");
// The service's web page; the port is the service's default, not its setting.
const QString configuration_url = QStringLiteral("http://localhost:8080/");
constexpr int menu_minimum_width = 165;
constexpr int refresh_interval_ms = 1000;

} // namespace

tray::tray(service_control& control, QObject* parent)
    : QObject(parent)
    , control_(control) {
    icon_.setIcon(QIcon(images::logo));
    icon_.setToolTip(program_title);
    connect(&icon_, &QSystemTrayIcon::activated, this, &tray::on_tray_activated);

    menu_.setMinimumWidth(menu_minimum_width);

    // A disabled widget entry cannot be chosen; the style keeps it from
    // reading greyed out.
    auto* label = new QLabel(QStringLiteral("<b>") + program_title + QStringLiteral("</b>"));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("QLabel { padding-top: 5px; padding-bottom: 5px; } "
                                        "QLabel:disabled { color: black; }"));
    title_ = new QWidgetAction(&menu_);
    title_->setDefaultWidget(label);
    title_->setEnabled(false);
    menu_.addAction(title_);
    menu_.addSeparator();

    // Text and icon come with the first refresh.
    entries_.status = menu_.addAction(QString());
    menu_.addSeparator();

    entries_.start = menu_.addAction(QIcon(images::action_start), QStringLiteral("Service Start"));
    entries_.start->setVisible(false);
    connect(entries_.start, &QAction::triggered, this, &tray::on_service_start);
    entries_.stop = menu_.addAction(QIcon(images::action_stop), QStringLiteral("Service Stop"));
    entries_.stop->setVisible(false);
    connect(entries_.stop, &QAction::triggered, this, &tray::on_service_stop);
    menu_.addSeparator();

    entries_.configuration =
        menu_.addAction(QIcon(images::config_gear), QStringLiteral("Configuration"));
    connect(entries_.configuration, &QAction::triggered, this, &tray::on_configuration);
    menu_.addSeparator();

    exit_ = menu_.addAction(QStringLiteral("Exit"));
    connect(exit_, &QAction::triggered, qApp, &QCoreApplication::quit);

    icon_.setContextMenu(&menu_);
    connect(&timer_, &QTimer::timeout, this, &tray::on_refresh_timer);
}

void tray::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No reason to stop: say so once and keep running.
        std::cerr << "Oremind Monitor: no notification area found" << std::endl;
    }
    icon_.show();
    // Interval 0: the first refresh runs as soon as the event loop does.
    timer_.start(0);
}

void tray::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // The context click opens the menu through the notification area itself.
    if (reason == QSystemTrayIcon::Trigger) {
        menu_.popup(QCursor::pos());
    }
}

void tray::on_service_start() {
    control_.start_service();
}

void tray::on_service_stop() {
    control_.stop_service();
}

void tray::on_configuration() {
    QDesktopServices::openUrl(QUrl(configuration_url));
}

void tray::on_refresh_timer() {
    refresh_service_state();
}

void tray::refresh_service_state() {
    timer_.setInterval(refresh_interval_ms);
    apply_service_state(entries_, control_.query_service_state());
}

} // namespace monitor
