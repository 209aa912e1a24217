<?php
// Stands for the vendor's older server in the widget's tests: answers the
// insurer list file of the document root whatever the request asks, as that
// server did (no validators, no compression, never 304), and logs each
// request as one JSON line beside the document root.
$root = $_SERVER['DOCUMENT_ROOT'];
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$list = $root . '/m/vormelperlane';
$status = ($path === '/m/vormelperlane' && is_file($list)) ? 200 : 404;
http_response_code($status);
if ($status === 200) {
    header('Content-Type: application/json; charset=utf-8');
    header('Content-Length: ' . filesize($list));
    readfile($list);
}
file_put_contents(dirname($root) . '/access.jsonl', json_encode([
    'path' => $path,
    'status' => $status,
    'encoding' => '',
    'if_none_match' => $_SERVER['HTTP_IF_NONE_MATCH'] ?? '',
    'accept_encoding' => $_SERVER['HTTP_ACCEPT_ENCODING'] ?? '',
]) . "\n", FILE_APPEND | LOCK_EX);
