// Suggestion logic of the search box. Imported as an ordinary script, it runs
// in the search box's scope: `model` is its suggestion model, which reads the
// store file itself.

// Refills the suggestions for `input`: names beginning with it first, then
// names containing it further on, then the names that match only once case,
// accents, punctuation and spaces are set aside. An empty input only clears
// the list, without a query.
function filter(input) {
    model.search(input);
}
