/*
 * Turns whatever a handler threw into a JSON answer, by rethrowing it and choosing the status by
 * its type.
 */
#include "http/HttpError.h"

#include "http/JsonText.h"
#include "http/Log.h"
#include "store/StoreError.h"

namespace {

// A fixed text, so this last resort does not depend on the JSON building that may just have
// failed.
Response internalError()
{
    return Response::json(500, R"({"error":"internal","message":"Erreur interne du serveur."})");
}

// The order of the catches matters: HttpError is itself a std::exception and would otherwise be
// answered as an internal fault. The last two only log and fall through to the 500.
Response mapped(const std::exception_ptr &error, const std::string &routeName)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpError &refusal) {
        nlohmann::json body = {{"error", refusal.code()}, {"message", refusal.what()}};
        // With `false`, details that are not valid JSON do not throw here, so the refusal keeps
        // its own status.
        if (!refusal.detailsJson().empty())
            body["details"] = nlohmann::json::parse(refusal.detailsJson(), nullptr, false);
        return Response::json(refusal.status(), jsonText(body));
    } catch (const StoreError &failure) {
        logLine("perlane.store", "route " + routeName + ": " + failure.what());
        return jsonError(503, "unavailable",
                         "Le service est momentanément indisponible. Réessayez plus tard.");
    } catch (const std::exception &failure) {
        logLine("perlane.http", "route " + routeName + " failed: " + failure.what());
    } catch (...) {
        logLine("perlane.http", "route " + routeName + " failed with an unknown error");
    }
    return internalError();
}

} // namespace

Response jsonError(int status, const std::string &code, const std::string &message)
{
    const nlohmann::json body = {{"error", code}, {"message", message}};
    return Response::json(status, jsonText(body));
}

Response errorResponse(const std::exception_ptr &error, const std::string &routeName)
{
    // Building the answer must not fail in turn: whatever it throws is the
    // plain internal error.
    try {
        return mapped(error, routeName);
    } catch (...) {
        return internalError();
    }
}
