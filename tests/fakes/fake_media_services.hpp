#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <string>
#include <string_view>
#include <vector>

// The outside makers of pictures, clips and music on 127.0.0.1, as far as the node asks them.
namespace qlm::fakes {

// An OpenAI-style image API: POST /v1/images/generations answered as the test says, and files the
// answer's "url" entries may name.
class FakeImageApi {
public:
    std::string base() const { return m_server.url(); }
    // The answer of every generation request.
    void answer(int status, std::string body);
    // GET <path>: the bytes, with this content type when it is not empty.
    void file(std::string const& path, std::string bytes, int status = 200, std::string content_type = {});
    // {"data":[{"b64_json": base64 of each picture}]}
    static std::string inline_pictures(std::vector<std::string> const& pictures);
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    FakeHttpServer& server() { return m_server; }

private:
    FakeHttpServer m_server;
};

// The fal queue: a submission to /<model> answers with its own status and result addresses; the
// status answers follow `statuses` (the last one repeated), then the result; files as named.
class FakeFalQueue {
public:
    std::string base() const { return m_server.url(); }
    // The job of one model path. `status_url` and `response_url` replace the addresses it names.
    void job(std::string const& model, std::vector<std::string> statuses, std::string result,
        std::string status_url = {}, std::string response_url = {});
    void refuse(std::string const& model, int status, std::string body);
    void file(std::string const& path, std::string bytes, std::string content_type = {});
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    FakeHttpServer& server() { return m_server; }

private:
    FakeHttpServer m_server;
};

// ComfyUI: POST /prompt answered as the test says, GET /history/<id> following `histories` (the
// last one repeated), GET /view by filename.
class FakeComfyUi {
public:
    std::string base() const { return m_server.url(); }
    void queue(int status, std::string body);
    void history(std::string const& prompt_id, std::vector<std::string> histories);
    void view(std::string const& filename, std::string bytes);
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
