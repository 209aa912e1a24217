// Log-in, log-out and the account logged in: its name and role decide the
// tabs and buttons shown.
import { api, messageOf, onSessionEnd, setToken } from "./api.js";
import { $, notice } from "./dom.js";
import { showView } from "./nav.js";

export const roleNames = { editor: "rédacteur", reviewer: "relecteur", admin: "administrateur" };
const roleRank = { editor: 0, reviewer: 1, admin: 2 };

// The account logged in ({name, role}), or null.
export let me = null;

export function canReview() {
    return me && roleRank[me.role] >= roleRank.reviewer;
}

function showLogin(message) {
    me = null;
    setToken("");
    $("tabs").hidden = true;
    $("who").hidden = true;
    document.querySelectorAll(".view").forEach((view) => { view.hidden = true; });
    $("view-login").hidden = false;
    $("login-error").textContent = message || "";
    notice("");
    $("login-name").focus();
}

function loggedIn(session) {
    me = { name: session.name, role: session.role };
    setToken(session.csrf_token);
    $("who-name").textContent = session.name + " (" + (roleNames[session.role] || session.role) + ")";
    $("who").hidden = false;
    $("tabs").hidden = false;
    document.querySelectorAll("[data-role='admin']").forEach((node) => {
        node.hidden = session.role !== "admin";
    });
    $("view-login").hidden = true;
    $("login-form").reset();
    showView("list");
}

function sessionEnded() {
    if (!me)
        return;
    me = null;
    showLogin("Votre session a expiré : reconnectez-vous.");
}

async function logIn(event) {
    event.preventDefault();
    $("login-error").textContent = "";
    try {
        loggedIn(await api("POST", "/api/login", { name: $("login-name").value, password: $("login-password").value }));
    } catch (error) {
        $("login-error").textContent = messageOf(error);
        $("login-password").value = "";
        $("login-password").focus();
    }
}

async function logOut() {
    await api("POST", "/api/logout").catch(() => {});
    showLogin("Vous êtes déconnecté.");
}

// Wires the log-in form and the log-out button, then shows the session
// still open or the log-in form.
export function startSession() {
    onSessionEnd(sessionEnded);
    $("login-form").addEventListener("submit", logIn);
    $("logout").addEventListener("click", logOut);
    api("GET", "/api/session").then(loggedIn, () => showLogin(""));
}
