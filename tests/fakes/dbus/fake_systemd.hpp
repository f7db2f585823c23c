#pragma once

#include "support/child_process.hpp"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace fakes {

// systemd's manager on a private bus: python-dbusmock's systemd template,
// with LoadUnit added, in a process of its own. Driven over D-Bus, so a
// QCoreApplication must exist. The unit oremind.service exists only after
// add_unit; without it StartUnit, StopUnit and LoadUnit answer an error.
class fake_systemd {
public:
    // Starts the fake on the bus at `bus_address` and waits for its name.
    // Throws std::runtime_error when it does not come up.
    explicit fake_systemd(const std::string& bus_address);
    ~fake_systemd();

    fake_systemd(const fake_systemd&) = delete;
    fake_systemd& operator=(const fake_systemd&) = delete;

    // Back to the state after start: no unit, no recorded calls.
    void reset();
    // oremind.service, loaded and inactive.
    void add_unit();
    void set_unit_states(const QString& load_state, const QString& active_state);
    // The arguments of each recorded call of a manager method, oldest first.
    std::vector<QStringList> calls(const QString& method);

    // A stopped fake never answers, until it is continued.
    void pause() const;
    void resume() const;

private:
    void mock_call(const QString& path, const QString& method, const QVariantList& args);
    void add_load_unit();

    QString connection_name_;
    test_support::child_process process_;
};

} // namespace fakes
