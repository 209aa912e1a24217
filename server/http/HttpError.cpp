/*
 * Builds the JSON error answers: jsonError() from given parts, errorResponse() from a caught
 * exception, where refusals keep their own status and text and other faults are logged and
 * answered in general terms.
 */
#include "http/HttpError.h"

#include "http/Log.h"
#include "store/StoreError.h"

#include <nlohmann/json.hpp>

Response jsonError(int status, const std::string &code, const std::string &message)
{
    const nlohmann::json body = {{"error", code}, {"message", message}};
    return Response::json(status, body.dump());
}

Response errorResponse(const std::exception_ptr &error, const std::string &routeName)
{
    // Rethrowing lets the catch clauses sort the error by type. HttpError must come before
    // std::exception, its base, or refusals would end as 500. The last two clauses only log and
    // fall through to the 500 below.
    try {
        std::rethrow_exception(error);
    } catch (const HttpError &refusal) {
        nlohmann::json body = {{"error", refusal.code()}, {"message", refusal.what()}};
        if (!refusal.detailsJson().empty())
            body["details"] = nlohmann::json::parse(refusal.detailsJson());
        return Response::json(refusal.status(), body.dump());
    } catch (const StoreError &failure) {
        logLine("perlane.store", "route " + routeName + ": " + failure.what());
        return jsonError(503, "unavailable",
                         "Le service est momentanément indisponible. Réessayez plus tard.");
    } catch (const std::exception &failure) {
        logLine("perlane.http", "route " + routeName + " failed: " + failure.what());
    } catch (...) {
        logLine("perlane.http", "route " + routeName + " failed with an unknown error");
    }
    return jsonError(500, "internal", "Erreur interne du serveur.");
}
