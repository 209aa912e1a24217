// The usage view: the widget's daily series and systems as plots (Debian's
// Chart.js, a classic script loaded before the modules), each exportable as CSV.
import { api, messageOf } from "./api.js";
import { $, download } from "./dom.js";
import { toCsv, weeklySums } from "./logic.js";

// The series last loaded: {days, weeks, systems}.
let usage = null;
const charts = {};

const shortDay = (day) => day.slice(8, 10) + "/" + day.slice(5, 7);

function makeChart(id, config) {
    if (charts[id])
        charts[id].destroy();
    config.options = Object.assign({ animation: false, responsive: true, maintainAspectRatio: false,
                                     plugins: { legend: { display: config.data.datasets.length > 1 } },
                                     scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
                                   config.options || {});
    charts[id] = new Chart($(id), config);
}

const line = (label, data, colour) => ({ label, data, borderColor: colour, backgroundColor: colour, pointRadius: 2 });
const bars = (label, data, colour) => ({ label, data, backgroundColor: colour });

function plotDays(days, weeks) {
    const labels = days.map((d) => shortDay(d.day));
    makeChart("chart-active", { type: "line", data: { labels, datasets: [
        line("Installations actives", days.map((d) => d.active_installations), "#002357")] } });
    makeChart("chart-new", { type: "bar", data: {
        labels: weeks.map((w) => "sem. du " + shortDay(w.week)),
        datasets: [bars("Nouvelles installations", weeks.map((w) => w.value), "#68c266")] } });
    makeChart("chart-starts", { type: "line", data: { labels, datasets: [
        line("Démarrages", days.map((d) => d.starts), "#002357"),
        line("Mutuelles consultées", days.map((d) => d.insurers_opened), "#e2270e")] } });
    makeChart("chart-cards", { type: "bar", data: { labels, datasets: [
        bars("Fenêtre de la carte ouverte", days.map((d) => d.card_views), "#66c2b7")] } });
}

function plotSystems(systems) {
    makeChart("chart-systems", { type: "bar", data: {
        labels: systems.map((s) => s.os_version_readable || (s.os_type + " " + s.os_version)),
        datasets: [bars("Installations", systems.map((s) => s.installations), "#002357")] },
    options: { indexAxis: "y", scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } } });
}

export async function loadUsage() {
    $("usage-message").textContent = "";
    try {
        const [{ days }, { systems }] = await Promise.all([api("GET", "/api/usage/daily?days=90"),
                                                           api("GET", "/api/usage/systems?days=30")]);
        const weeks = weeklySums(days, "new_installations");
        usage = { days, weeks, systems };
        if (typeof Chart === "undefined") {
            $("usage-message").textContent = "La bibliothèque de graphiques n'est pas installée sur le serveur (paquet libjs-chart.js).";
            return;
        }
        plotDays(days, weeks);
        plotSystems(systems);
    } catch (error) {
        $("usage-message").textContent = messageOf(error);
    }
}

// [file name, header, rows] of the plot `kind`, or undefined.
function usageCsv(kind) {
    const { days, weeks, systems } = usage;
    const tables = {
        active: () => ["installations-actives", ["jour", "installations_actives"],
                       days.map((d) => [d.day, d.active_installations])],
        new: () => ["nouvelles-installations", ["semaine_du", "nouvelles_installations"],
                    weeks.map((w) => [w.week, w.value])],
        starts: () => ["demarrages", ["jour", "demarrages", "mutuelles_consultees"],
                       days.map((d) => [d.day, d.starts, d.insurers_opened])],
        cards: () => ["fenetre-carte", ["jour", "fenetre_carte_ouverte"], days.map((d) => [d.day, d.card_views])],
        systems: () => ["systemes", ["systeme", "version", "version_lisible", "installations"],
                        systems.map((s) => [s.os_type, s.os_version, s.os_version_readable, s.installations])]
    };
    return Object.hasOwn(tables, kind) ? tables[kind]() : undefined;
}

export function wireUsage() {
    document.querySelectorAll("[data-csv]").forEach((node) => {
        node.setAttribute("aria-label", "Exporter en CSV : " + node.parentNode.querySelector("figcaption").textContent);
        node.addEventListener("click", () => {
            const table = usage && usageCsv(node.dataset.csv);
            if (table)
                download(table[0] + ".csv", toCsv(table[1], table[2]), "text/csv;charset=utf-8");
        });
    });
}
