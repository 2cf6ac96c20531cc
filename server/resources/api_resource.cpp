/*
 * Answers GET with a fixed JSON map from entry-point names to their paths. No device is asked, so
 * isDone holds at once and every body has the same text.
 */
#include "server/resources/api_resource.h"

#include <utility>

ApiRessource::ApiRessource(std::string path) : ApplicationResource(std::move(path)) {}

int ApiRessource::onGet(const std::string&) { return 200; }

std::string ApiRessource::getContent() {
    return "{"
           "\"status\":\"/api/status\","
           "\"devices\":\"/api/devices\","
           "\"zero\":\"/api/devices/zero\","
           "\"measurements\":\"/api/devices/measurements\","
           "\"interface\":\"/api/devices/interface\","
           "\"service\":\"/api/devices/service\","
           "\"simulation\":\"/api/simulation\""
           "}";
}

bool ApiRessource::isDone() { return true; }

