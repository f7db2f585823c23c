/*
 * Maps a state code from service_control onto the tray menu's four tracked entries: the status
 * text and coloured icon, and the visibility and enabled flags of start, stop and configuration.
 * Each refresh calls it with the latest query result, so it only sets the flags each case names
 * and keeps the rest as the previous state left them.
 */
#include "service_state.hpp"

#include "images.hpp"
#include "service_control.hpp"

#include <QAction>
#include <QIcon>

namespace monitor {

void apply_service_state(const menu_entries_t& entries, std::uint8_t code) {
    switch (code) {
    case service_control::running:
        entries.status->setText(QStringLiteral("Service Running"));
        entries.status->setIcon(QIcon(images::status_green));
        // Running shows stop alone, so only a stop can be requested.
        entries.start->setVisible(false);
        entries.stop->setVisible(true);
        entries.stop->setEnabled(true);
        entries.configuration->setVisible(true);
        entries.configuration->setEnabled(true);
        break;
    case service_control::start_pending:
        entries.status->setText(QStringLiteral("Service Start Pending"));
        entries.status->setIcon(QIcon(images::status_yellow));
        // Coming from stopped, start stays visible and greys out, while stop stays hidden, so
        // enabling it shows nothing until running makes it visible.
        entries.start->setEnabled(false);
        entries.stop->setEnabled(true);
        entries.configuration->setVisible(true);
        entries.configuration->setEnabled(false);
        break;
    case service_control::stop_pending:
        entries.status->setText(QStringLiteral("Service Stop Pending"));
        entries.status->setIcon(QIcon(images::status_yellow));
        entries.start->setEnabled(true);
        entries.stop->setEnabled(false);
        entries.configuration->setVisible(true);
        entries.configuration->setEnabled(false);
        break;
    case service_control::stopped:
        entries.status->setText(QStringLiteral("Service Stopped"));
        entries.status->setIcon(QIcon(images::status_red));
        entries.start->setVisible(true);
        entries.start->setEnabled(true);
        entries.stop->setVisible(false);
        entries.configuration->setVisible(true);
        // Configuration is enabled only in the running case.
        entries.configuration->setEnabled(false);
        break;
    // Code 0 (not_found) and any code without a case land here, hiding all three action entries.
    default:
        entries.status->setText(QStringLiteral("Service Not Found"));
        entries.status->setIcon(QIcon(images::status_yellow));
        entries.start->setVisible(false);
        entries.stop->setVisible(false);
        entries.configuration->setVisible(false);
        break;
    }
}

} // namespace monitor
