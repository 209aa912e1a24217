// The server's JSON API: every call sends the session's anti-forgery token
// with a POST, and turns a refusal into an ApiError with the server's message.

export class ApiError extends Error {
    constructor(status, code, message, details) {
        super(message);
        this.status = status;
        this.code = code;
        this.details = details;
    }
}

let token = "";
let sessionEnded = () => {};

// The anti-forgery token of the session, "" when logged out.
export function setToken(value) {
    token = value;
}

// `handler` runs when the server answers 401 outside the log-in.
export function onSessionEnd(handler) {
    sessionEnded = handler;
}

function request(method, body, contentType, extraHeaders) {
    const headers = { "Accept": "application/json", ...(extraHeaders || {}) };
    if (method !== "POST")
        return { method, headers };
    headers["X-CSRF-Token"] = token;
    if (body instanceof Blob || typeof body === "string") {
        headers["Content-Type"] = contentType || "application/octet-stream";
        return { method, headers, body };
    }
    headers["Content-Type"] = "application/json";
    return { method, headers, body: JSON.stringify(body || {}) };
}

function refusal(response, path, data) {
    const message = data && data.message ? data.message : "Le serveur a répondu " + response.status + ".";
    const error = new ApiError(response.status, data && data.error, message, data && data.details);
    if (response.status === 401 && path !== "/api/login")
        sessionEnded();
    return error;
}

// The answer's JSON (null for another type); throws an ApiError.
// `extraHeaders`: fields a route takes beside its body (a release's signature).
export async function api(method, path, body, contentType, extraHeaders) {
    let response;
    try {
        response = await fetch(path, { ...request(method, body, contentType, extraHeaders),
                                       credentials: "same-origin" });
    } catch {
        throw new ApiError(0, "network", "Le serveur ne répond pas. Vérifiez la connexion et réessayez.");
    }
    const type = response.headers.get("Content-Type") || "";
    const data = type.startsWith("application/json") ? await response.json() : null;
    if (!response.ok)
        throw refusal(response, path, data);
    return data;
}

export function messageOf(error) {
    return error instanceof ApiError ? error.message : "Erreur inattendue : " + error;
}
