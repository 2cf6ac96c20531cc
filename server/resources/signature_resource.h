#pragma once
// /api/signature: checks the signature of a signed JSON document given by PUT.
// Replies are spaced 5 s apart for the whole class.

#include <string>

#include "server/resources/application_resource.h"
#include "server/resources/reply_spacing.h"

class SignatureResource : public ApplicationResource {
public:
    explicit SignatureResource(std::string path);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    // {"valid":true|false} after a PUT, "{}" otherwise.
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

    static ReplySpacing& replySpacing();

private:
    bool hasResult_ = false;
    bool valid_ = false;
};
