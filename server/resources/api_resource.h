#pragma once
// GET /api: the list of entry points of the REST API.

#include <string>

#include "server/resources/application_resource.h"

class ApiRessource : public ApplicationResource {
public:
    explicit ApiRessource(std::string path);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};
