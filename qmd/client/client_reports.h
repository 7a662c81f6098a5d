// What the daemon's reports ask of the client sessions: the clients and
// subscriptions that daemon queries list, and the backlog of the clients'
// streams in the memory report.
#pragma once

// Installs the query directory and the backlog totals (start-up); release
// takes them out again.
void installClientReports();
void releaseClientReports();
