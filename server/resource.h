#pragma once
// The REST resource contract and the aggregate that answers for several devices at once.
//
// A resource lives for one request: the HTTP front calls the operation for the method once, then asks
// isValid (false -> 404), then isDone, and only when both hold takes getContent once for the 200 body.
// A status of 200, 201 or 202 from an operation means "the answer follows"; anything else is sent as an
// error status. Before a PUT the front asks refusePut: a body with a number outside its member's range
// is answered 400 with that one line, and onPut is not called (it refuses such a body by itself too).

#include <memory>
#include <string>
#include <vector>

class MvRessource {
public:
    virtual ~MvRessource() = default;

    virtual int onGet(const std::string& body) = 0;
    virtual std::string getContent() = 0;
    virtual bool isDone() = 0;
    // False once the target (usually a device) is gone.
    virtual bool isValid() const = 0;
    virtual const std::string& getPath() const = 0;
    virtual int onPut(const std::string& body);
    // Why a PUT of this body is refused: "member: low to high" for the first number outside its
    // field's range, or empty. Checks only; nothing is written.
    virtual std::string refusePut(const std::string& body);
    virtual int onPost(const std::string& body);
    virtual int onDelete(const std::string& body);
    virtual int getStatus() const;
    virtual bool allowsPut() const;
    virtual bool allowsPost() const;
    virtual bool allowsDelete() const;

protected:
    static constexpr int kBadRequest = 400;
    static constexpr int kMethodNotAllowed = 405;
};

// The same sub-path of several devices, answered as one JSON object keyed by MVUID text.
class MvRessourceCombination : public MvRessource {
public:
    explicit MvRessourceCombination(std::string path);

    // Members keep the order in which they were added; the combination owns them.
    void add(std::string key, std::unique_ptr<MvRessource> resource);

    int onGet(const std::string& body) override;
    // Nothing is written unless no member refuses the body.
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool isValid() const override;
    const std::string& getPath() const override;
    bool allowsPut() const override;

private:
    struct Entry {
        std::string key;
        std::unique_ptr<MvRessource> resource;
    };
    std::vector<Entry> entries_;
    std::string path_;
};
