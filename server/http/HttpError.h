#pragma once

#include "http/Message.h"

#include <stdexcept>
#include <string>

// A refusal that the client is told about: its status, a stable code for
// programs, and a French message for people. Anything else thrown by a
// handler is an internal fault and is answered without its details.
class HttpError : public std::runtime_error
{
public:
    HttpError(int status, std::string code, const std::string &message,
              std::string detailsJson = std::string())
        : std::runtime_error(message), status_(status), code_(std::move(code)),
          detailsJson_(std::move(detailsJson))
    {
    }
    int status() const { return status_; }
    const std::string &code() const { return code_; }
    // Extra JSON for programs (the refused rows of a publish), or "".
    const std::string &detailsJson() const { return detailsJson_; }

private:
    int status_;
    std::string code_;
    std::string detailsJson_;
};

// The one place that turns an exception from a handler into an answer.
// Internal details go to the log, never to the client. Never throws.
Response errorResponse(const std::exception_ptr &error, const std::string &routeName);

// A JSON error answer {"error": code, "message": message}.
Response jsonError(int status, const std::string &code, const std::string &message);
