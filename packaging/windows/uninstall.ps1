#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Stops and removes the TavrinAgent service and %ProgramFiles%\Tavrin.

.DESCRIPTION
For installs made with install.ps1. An MSI install is removed with msiexec /x (or Apps and
Features), which leaves %ProgramData%\Tavrin as this script does.

The device's state in %ProgramData%\Tavrin (token, device id, installation id) is kept,
so that installing again brings back the same device; -RemoveData deletes it too.

.PARAMETER RemoveData
Also delete %ProgramData%\Tavrin, the device token and identity included.

.EXAMPLE
.\uninstall.ps1 -RemoveData
#>
[CmdletBinding()]
param(
    [switch] $RemoveData
)

Set-StrictMode -Version 3.0
$ErrorActionPreference = 'Stop'

$ServiceName = 'TavrinAgent'
$ProgramFilesDir = if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }
$InstallDir = Join-Path $ProgramFilesDir 'Tavrin'
$DataDir = Join-Path $env:ProgramData 'Tavrin'

$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service) {
    if ($service.Status -ne 'Stopped') {
        Write-Host "Stopping $ServiceName"
        Stop-Service -Name $ServiceName -Force
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    }
    # Windows PowerShell 5.1 has no Remove-Service.
    & sc.exe delete $ServiceName | Out-Null
    if ($LASTEXITCODE -ne 0) { throw "sc.exe delete $ServiceName failed ($LASTEXITCODE)" }
    # The service disappears once nothing holds it open (e.g. the Services console).
    $deadline = (Get-Date).AddSeconds(30)
    while ((Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) -and (Get-Date) -lt $deadline) {
        Start-Sleep -Milliseconds 500
    }
    if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) {
        Write-Warning "$ServiceName is marked for deletion; it goes once the Services console and similar tools are closed."
    } else {
        Write-Host "Removed service $ServiceName"
    }
} else {
    Write-Host "No service $ServiceName"
}

if (Test-Path -LiteralPath $InstallDir) {
    Remove-Item -LiteralPath $InstallDir -Recurse -Force
    Write-Host "Removed $InstallDir"
}

if ($RemoveData) {
    if (Test-Path -LiteralPath $DataDir) {
        Remove-Item -LiteralPath $DataDir -Recurse -Force
        Write-Host "Removed $DataDir"
    }
} elseif (Test-Path -LiteralPath $DataDir) {
    Write-Host "Kept $DataDir (device token and identity); -RemoveData deletes it"
}
