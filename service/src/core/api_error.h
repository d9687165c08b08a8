#pragma once

#include <stdexcept>
#include <string>

// A request that ends in an answer other than success: the HTTP status and the `detail` text the client shows.
// Thrown anywhere below a route handler; the handler turns it into {"detail": ...}.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string detail) : std::runtime_error(detail), m_status(status) {}
    int status() const { return m_status; }
    const char* detail() const { return what(); }

private:
    int m_status;
};

// A resource limit met while serving (memory, threads): the request is refused, 503, and may be tried again.
inline constexpr const char* kNoResources = "服务暂时没有余力处理请求，请稍后重试";

// The wording the application recognises for an engine that is not set up: it shows these details to the user.
inline const std::string kNotConfigured = "服务未配置";
