// Helpers for the document: elements whose text is set as text, buttons,
// dates and counts in French, drop zones, downloads and the page's notice.

export const $ = (id) => document.getElementById(id);

// The coverage pictures, by key ("yes", "no", "maybe", "yesWhite", "noWhite").
export const pictures = document.body.dataset;

export function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null)
        node.textContent = String(text);
    if (className)
        node.className = className;
    return node;
}

export function button(text, label, action) {
    const node = element("button", text);
    node.type = "button";
    if (label)
        node.setAttribute("aria-label", label);
    node.addEventListener("click", action);
    return node;
}

export function when(iso) {
    if (!iso)
        return "";
    const date = new Date(iso);
    return isNaN(date) ? iso : date.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
}

export const plural = (count, one, many) => count + " " + (count > 1 ? many : one);

// The message line under the tabs.
export function notice(text) {
    $("notice").textContent = text || "";
}

// Calls `take` with the first file dropped on `zone`.
export function dropZone(zone, take) {
    zone.addEventListener("dragover", (event) => {
        event.preventDefault();
        zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", (event) => {
        event.preventDefault();
        zone.classList.remove("over");
        if (event.dataTransfer.files.length)
            take(event.dataTransfer.files[0]);
    });
}

// Saves `text` as the file `name`.
export function download(name, text, type) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const link = element("a");
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
}
