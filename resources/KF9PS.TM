; KF9PS timing text: placeholder until the model's timing is written
