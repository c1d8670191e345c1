module gitlab.acme.internal/platform/shared

go 1.22
