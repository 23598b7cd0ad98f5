// Interim: no decision is made until the update configuration is built.
#include "application/pending/LauncherConfiguration.h"

#include "sentry/SentryAPI.h"

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue&, Settings& startSettings)
    : settings(startSettings) {
    CRUMB(Info, update) << "Update decisions are not built yet: no component is updated.";
}
