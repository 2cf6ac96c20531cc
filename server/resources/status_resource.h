#pragma once
// /api/status: the server's state, and remote controls through PUT (run flag, console visibility,
// inactivity time-out).

#include <string>

#include "server/resources/application_resource.h"

class StatusRessource : public ApplicationResource {
public:
    explicit StatusRessource(std::string path);

    int onGet(const std::string& body) override;
    // Applies "isRunning" (false clears the run flag), "consoleVisible" and "autoOffTimeout" when present
    // with the right type; anything else is ignored. 200, the reply showing the new state; 400 with
    // nothing applied when "autoOffTimeout" is a number outside 32 unsigned bits.
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// Version of the MVP protocol this server speaks, "1.5.0".
std::string getMvpVersion();
