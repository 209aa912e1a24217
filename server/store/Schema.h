#pragma once

class Connection;

// Brings the database to the newest schema: numbered migrations, each applied
// once and recorded in schema_migrations, one at a time across processes.
// Returns the schema version reached.
int migrate(Connection &connection);
