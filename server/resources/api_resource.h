#pragma once
// GET /api: the list of entry points of the REST API.

#include <string>

#include "server/resource.h"

class ApiRessource : public MvRessource {
public:
    explicit ApiRessource(std::string path);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool isValid() const override;
    const std::string& getPath() const override;

private:
    std::string path_;
};
