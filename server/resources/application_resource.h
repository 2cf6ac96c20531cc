#pragma once
// What the resources of the server itself (not of one device) share: the request URI as their path,
// and a target that never goes away.

#include <string>
#include <utility>

#include "server/resource.h"

class ApplicationResource : public MvRessource {
public:
    explicit ApplicationResource(std::string path) : path_(std::move(path)) {}

    bool isValid() const override { return true; }
    const std::string& getPath() const override { return path_; }

private:
    std::string path_;
};
