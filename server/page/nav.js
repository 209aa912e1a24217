// The views and the tab that shows each: showing a view loads it again.

const loaders = new Map();

// `views` maps each view's name to the function that loads it.
export function defineViews(views) {
    for (const [name, load] of Object.entries(views))
        loaders.set(name, load);
}

export function showView(name) {
    document.querySelectorAll(".view").forEach((view) => {
        view.hidden = view.id !== "view-" + name;
    });
    document.querySelectorAll("#tabs button").forEach((tab) => {
        if (tab.dataset.view === name)
            tab.setAttribute("aria-current", "page");
        else
            tab.removeAttribute("aria-current");
    });
    loaders.get(name)();
}
