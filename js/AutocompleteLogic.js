// Suggestion logic of the search box. Imported as an ordinary script, it runs
// in the search box's scope: `model` is its suggestion list and `Bdd` its store.

// Refills the suggestions for `input`: names beginning with it first, then
// names containing it further on. An empty input only clears the list.
function filter(input) {
    model.clear();
    if (input === "")
        return;
    Bdd.select(input, function (result) {
        // One append per list keeps each keystroke cheap on a long answer.
        model.append(result.startsWith);
        model.append(result.contains);
    });
}
