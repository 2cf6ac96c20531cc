#pragma once
// /api/access: the table of adjustment rights; a PUT adds the rights of a signed access document.
// Replies are spaced 5 s apart for the whole class.

#include <string>

#include "server/resources/application_resource.h"
#include "server/resources/reply_spacing.h"

class AccessResource : public ApplicationResource {
public:
    explicit AccessResource(std::string path);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

    static ReplySpacing& replySpacing();
};
