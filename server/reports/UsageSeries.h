#pragma once

#include <string>

class Connection;

// The usage figures as JSON for the management page and for operators.
namespace UsageSeries {

// {"days":[{"day","reports","active_installations","new_installations",
// "reinstalls","starts","insurers_opened","card_views","widget_shown"},...]}
// for the last `days` days up to `today`, oldest first; days without reports
// are listed with zeros.
std::string dailyJson(Connection &db, int days, const std::string &today);
// {"installations":N,"systems":[{"os_type","os_version","os_version_readable","installations"}]}
// over the installations seen in the last `days` days.
std::string systemsJson(Connection &db, int days, const std::string &today);

} // namespace UsageSeries
