"""The list's two forms as a client sees them, through the server itself or
through nginx: which form each Accept-Encoding gets, the tags, Vary, 304 for
the tag of either form, If-Modified-Since, and HEAD."""
import gzip

LIST = "/m/vormelperlane"

# Accept-Encoding sent -> the form served. (http.client sends "identity"
# when given none; a request without the field is a raw-bytes test.)
FORM_FOR = [
    ("identity", "plain"),
    ("gzip", "gzip"),
    ("GZIP", "gzip"),
    ("x-gzip", "gzip"),
    ("gzip, deflate, br", "gzip"),
    ("deflate, br", "plain"),
    ("gzip;q=0", "plain"),
    ("gzip;q=0, *", "plain"),
    ("*", "gzip"),
    ("*;q=0", "plain"),
    ("identity;q=0, gzip", "gzip"),
    ("gzip;q=0.5, identity;q=0.8", "plain"),
    ("gzip;q=0.8, identity;q=0.8", "gzip"),
    ("", "plain"),
]

# Fields that a 304 must carry, and that it must not.
NOT_MODIFIED_KEEPS = ("ETag", "Vary", "Cache-Control", "Date")
NOT_MODIFIED_DROPS = ("Content-Encoding", "Content-Type", "Content-Length")


def check_list_forms(test, target):
    """Runs the whole table against `target` (a harness Server or Nginx);
    returns the two 200 answers {form: (headers, body)}."""
    get = lambda accept, method="GET": target.request(  # noqa: E731
        method, LIST, headers={"Accept-Encoding": accept})
    status, plain_headers, plain = get("identity")
    test.assertEqual(status, 200)
    status, gzip_headers, gzipped = get("gzip")
    test.assertEqual(status, 200)
    test.assertNotIn("Content-Encoding", plain_headers)
    test.assertEqual(gzip_headers["Content-Encoding"], "gzip")
    test.assertEqual(gzip.decompress(gzipped), plain, "the gzip form inflates to other bytes")
    test.assertLess(len(gzipped), len(plain) // 5)
    plain_tag, gzip_tag = plain_headers["ETag"], gzip_headers["ETag"]
    test.assertRegex(plain_tag, r'^"v\d+-[0-9a-f]{16}"$')
    test.assertEqual(gzip_tag, plain_tag[:-1] + '-gzip"')
    for form, headers, body in (("plain", plain_headers, plain),
                                ("gzip", gzip_headers, gzipped)):
        with test.subTest(form=form):
            test.assertEqual(headers["Vary"], "Accept-Encoding")
            test.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
            test.assertEqual(headers["Cache-Control"], "public, no-cache")
            test.assertTrue(headers["Last-Modified"].endswith(" GMT"))
            test.assertEqual(int(headers["Content-Length"]), len(body))
    answers = {"plain": (plain_headers, plain), "gzip": (gzip_headers, gzipped)}

    for accept, form in FORM_FOR:
        with test.subTest(accept=accept):
            status, headers, body = get(accept)
            test.assertEqual(status, 200)
            test.assertEqual(headers["ETag"], answers[form][0]["ETag"])
            test.assertEqual(headers.get("Content-Encoding"),
                             answers[form][0].get("Content-Encoding"))
            test.assertEqual(body, answers[form][1])
            # HEAD: the same header lines, no body.
            status, head_headers, head_body = get(accept, method="HEAD")
            test.assertEqual((status, head_body), (200, b""))
            without_date = lambda h: {k: v for k, v in h.items() if k != "Date"}  # noqa: E731
            test.assertEqual(without_date(head_headers), without_date(headers))

    modified = plain_headers["Last-Modified"]
    earlier = "Thu, 01 Jan 2015 00:00:00 GMT"
    # (Accept-Encoding, extra fields, status, the tag answered)
    conditional = [
        ("gzip", {"If-None-Match": gzip_tag}, 304, gzip_tag),
        ("gzip", {"If-None-Match": plain_tag}, 304, plain_tag),
        ("identity", {"If-None-Match": gzip_tag}, 304, gzip_tag),
        ("identity", {"If-None-Match": plain_tag}, 304, plain_tag),
        ("gzip", {"If-None-Match": "W/" + gzip_tag}, 304, gzip_tag),
        ("gzip", {"If-None-Match": f'"v1-old", {plain_tag}, {gzip_tag}'}, 304, gzip_tag),
        ("identity", {"If-None-Match": f'"v1-old", {plain_tag}, {gzip_tag}'}, 304, plain_tag),
        ("gzip", {"If-None-Match": "*"}, 304, gzip_tag),
        ("gzip", {"If-None-Match": '"v1-old"'}, 200, gzip_tag),
        ("identity", {"If-None-Match": plain_tag[:-2] + '"'}, 200, plain_tag),
        # If-Modified-Since counts only without If-None-Match.
        ("identity", {"If-Modified-Since": modified}, 304, plain_tag),
        ("gzip", {"If-Modified-Since": modified}, 304, gzip_tag),
        ("gzip", {"If-Modified-Since": earlier}, 200, gzip_tag),
        ("gzip", {"If-Modified-Since": "yesterday"}, 200, gzip_tag),
        ("gzip", {"If-None-Match": '"v1-old"', "If-Modified-Since": modified}, 200, gzip_tag),
    ]
    for accept, extra, expected, tag in conditional:
        for method in ("GET", "HEAD"):
            with test.subTest(method=method, accept=accept, **extra):
                status, headers, body = target.request(
                    method, LIST, headers=dict({"Accept-Encoding": accept}, **extra))
                test.assertEqual(status, expected)
                test.assertEqual(headers["ETag"], tag)
                test.assertEqual(headers["Vary"], "Accept-Encoding")
                if expected == 304:
                    test.assertEqual(body, b"")
                    for name in NOT_MODIFIED_KEEPS:
                        test.assertIn(name, headers)
                    for name in NOT_MODIFIED_DROPS:
                        test.assertNotIn(name, headers)
                    test.assertEqual(headers["Cache-Control"], "public, no-cache")
                elif method == "GET":
                    test.assertEqual(body, answers["gzip" if accept == "gzip" else "plain"][1])
    return answers
