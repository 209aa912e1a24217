// The accounts view (admins only): the accounts with their role and state,
// a new account, a new password.
import { api, messageOf } from "./api.js";
import { $, button, element, notice, when } from "./dom.js";
import { roleNames } from "./session.js";

const accountUrl = (name) => "/api/accounts/" + encodeURIComponent(name);

function roleSelect(account) {
    const select = element("select");
    select.setAttribute("aria-label", "Rôle de " + account.name);
    for (const [role, text] of Object.entries(roleNames)) {
        const option = element("option", text);
        option.value = role;
        option.selected = role === account.role;
        select.appendChild(option);
    }
    select.addEventListener("change", () => {
        changeAccount(account.name, { role: select.value },
                      "Le rôle de " + account.name + " est maintenant " + roleNames[select.value] + ".");
    });
    return select;
}

function actionsCell(account) {
    const td = element("td");
    const verb = account.disabled ? "Réactiver" : "Désactiver";
    td.appendChild(button(verb, verb + " " + account.name, () => {
        changeAccount(account.name, { disabled: !account.disabled },
                      account.name + (account.disabled ? " est réactivé." : " est désactivé."));
    }));
    td.appendChild(document.createTextNode(" "));
    td.appendChild(button("Nouveau mot de passe", "Nouveau mot de passe pour " + account.name,
                          () => askPassword(account.name)));
    return td;
}

function accountRow(account) {
    const tr = element("tr");
    tr.appendChild(element("td", account.name));
    const roleCell = element("td");
    roleCell.appendChild(roleSelect(account));
    tr.appendChild(roleCell);
    tr.appendChild(element("td", account.disabled ? "Désactivé" : "Actif"));
    tr.appendChild(element("td", when(account.created_at)));
    tr.appendChild(actionsCell(account));
    return tr;
}

export async function loadAccounts() {
    $("accounts-message").textContent = "";
    try {
        const { accounts } = await api("GET", "/api/accounts");
        $("accounts-body").replaceChildren(...accounts.map(accountRow));
    } catch (error) {
        $("accounts-message").textContent = messageOf(error);
    }
}

async function changeAccount(name, change, done) {
    try {
        await api("POST", accountUrl(name), change);
    } catch (error) {
        // Shown again as stored (a refused role change puts the old one back).
        await loadAccounts();
        $("accounts-message").textContent = messageOf(error);
        return;
    }
    await loadAccounts();
    notice(done);
}

function askPassword(name) {
    $("password-account").textContent = name;
    $("new-password").value = "";
    $("password-error").textContent = "";
    $("password-dialog").dataset.account = name;
    $("password-dialog").showModal();
    $("new-password").focus();
}

async function addAccount(event) {
    event.preventDefault();
    const name = $("account-name").value.trim();
    try {
        await api("POST", "/api/accounts", { name, role: $("account-role").value,
                                             password: $("account-password").value });
    } catch (error) {
        $("accounts-message").textContent = messageOf(error);
        return;
    }
    $("account-form").reset();
    await loadAccounts();
    notice("Le compte " + name + " est créé.");
}

async function setPassword(event) {
    if (event.submitter && event.submitter.value === "cancel")
        return;
    event.preventDefault();
    const name = $("password-dialog").dataset.account;
    try {
        await api("POST", accountUrl(name), { password: $("new-password").value });
        $("password-dialog").close();
        notice("Le mot de passe de " + name + " est changé.");
    } catch (error) {
        $("password-error").textContent = messageOf(error);
    }
}

export function wireAccounts() {
    $("account-form").addEventListener("submit", addAccount);
    $("password-form").addEventListener("submit", setPassword);
}
